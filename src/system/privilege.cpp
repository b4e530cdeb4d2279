#include "privilege.h"

#include "accounts.h"

#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

bool processOwner(uint pid, ProcessOwner *owner)
{
    struct stat info = {};
    const QByteArray path = QStringLiteral("/proc/%1").arg(pid).toLocal8Bit();
    if (stat(path.constData(), &info) != 0)
        return false;
    owner->uid = info.st_uid;
    owner->gid = info.st_gid;
    owner->user = userName(info.st_uid);
    owner->group = groupName(info.st_gid);
    return true;
}

bool isPrivilegedPid(uint pid)
{
    static const QStringList privilegedUsers{QStringLiteral("root"), QStringLiteral("marlune-mdm")};
    static const QStringList privilegedGroups{QStringLiteral("privileged")};

    ProcessOwner owner;
    if (!processOwner(pid, &owner))
        return false;
    return privilegedUsers.contains(owner.user) || privilegedGroups.contains(owner.group);
}
