#include "accounts.h"

#include <cerrno>

#include <grp.h>
#include <pwd.h>
#include <vector>

namespace {
// A group with many members has a large entry.
constexpr size_t MaxEntrySize = 1 << 20;

// Looks up one entry with a getpw*_r or getgr*_r call, growing the buffer
// until the entry fits, and hands it to `read`; false when there is none.
template<typename Entry, typename Key, typename Lookup, typename Read>
bool lookUpEntry(Key key, Lookup lookup, Read read)
{
    std::vector<char> buffer(1024);
    Entry entry{};
    Entry *result = nullptr;
    int error = 0;
    while ((error = lookup(key, &entry, buffer.data(), buffer.size(), &result)) == ERANGE &&
           buffer.size() < MaxEntrySize)
        buffer.resize(buffer.size() * 2);
    if (error != 0 || !result)
        return false;
    read(*result);
    return true;
}
} // namespace

QString userName(uid_t uid)
{
    QString name;
    lookUpEntry<passwd>(uid, getpwuid_r,
                        [&](const passwd &entry) { name = QString::fromLocal8Bit(entry.pw_name); });
    return name;
}

QString groupName(gid_t gid)
{
    QString name;
    lookUpEntry<group>(gid, getgrgid_r,
                       [&](const group &entry) { name = QString::fromLocal8Bit(entry.gr_name); });
    return name;
}

bool userIds(const QString &name, uid_t *uid, gid_t *gid)
{
    const QByteArray encoded = name.toLocal8Bit();
    return lookUpEntry<passwd>(encoded.constData(), getpwnam_r, [&](const passwd &entry) {
        *uid = entry.pw_uid;
        *gid = entry.pw_gid;
    });
}
