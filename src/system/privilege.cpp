/*
 * Judges a process by the owner and group of its /proc entry, turned into names and compared with
 * fixed lists.
 */
#include "privilege.h"

#include "accounts.h"

#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

bool isPrivilegedPid(uint pid)
{
    static const QStringList privilegedUsers{QStringLiteral("root"), QStringLiteral("marlune-mdm")};
    static const QStringList privilegedGroups{QStringLiteral("privileged")};

    struct stat info = {};
    const QByteArray path = QStringLiteral("/proc/%1").arg(pid).toLocal8Bit();
    const bool exists = stat(path.constData(), &info) == 0;
    // When stat fails, as for a process already gone, both names stay empty and match neither
    // list.
    const QString owner = exists ? userName(info.st_uid) : QString();
    if (privilegedUsers.contains(owner))
        return true;
    const QString group = exists ? groupName(info.st_gid) : QString();
    return privilegedGroups.contains(group);
}
