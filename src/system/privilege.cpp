#include "privilege.h"

#include <QString>
#include <QStringList>

#include <cerrno>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// A group with many members has a large entry.
constexpr size_t MaxEntrySize = 1 << 20;

// The name of a user or group database entry; empty when there is none.
template<typename Entry, typename Id, typename Lookup>
QString entryName(Id id, Lookup lookup, char *Entry::*name)
{
    std::vector<char> buffer(1024);
    Entry entry{};
    Entry *result = nullptr;
    int error = 0;
    while ((error = lookup(id, &entry, buffer.data(), buffer.size(), &result)) == ERANGE &&
           buffer.size() < MaxEntrySize)
        buffer.resize(buffer.size() * 2);
    if (error != 0 || !result)
        return QString();
    return QString::fromLocal8Bit(result->*name);
}
} // namespace

bool isPrivilegedPid(uint pid)
{
    static const QStringList privilegedUsers{QStringLiteral("root"), QStringLiteral("marlune-mdm")};
    static const QStringList privilegedGroups{QStringLiteral("privileged")};

    struct stat info = {};
    const QByteArray path = QStringLiteral("/proc/%1").arg(pid).toLocal8Bit();
    const bool exists = stat(path.constData(), &info) == 0;
    const QString owner = exists ? entryName(info.st_uid, getpwuid_r, &passwd::pw_name) : QString();
    if (privilegedUsers.contains(owner))
        return true;
    const QString group = exists ? entryName(info.st_gid, getgrgid_r, &group::gr_name) : QString();
    return privilegedGroups.contains(group);
}
