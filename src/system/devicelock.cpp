/*
 * Asks the device lock service for its state over D-Bus, subscribes receivers to its change
 * signal, and separately decides whether a process is privileged. That decision takes the owner
 * and group of the process's /proc folder, turns the ids into names and looks these up in fixed
 * lists.
 */
#include "devicelock.h"

#include <QDBusConnection>
#include <QStringList>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
const QString Service = QStringLiteral("zorvex.AuthService");
const QString Path = QStringLiteral("/zorvex/AuthService/Devlock");
const QString Interface = QStringLiteral("zorvex.AuthService.Devlock");

QString userName(uid_t uid)
{
    // Backs the strings that the entry points to, so the name is copied out before returning; a
    // record too long for it gives an empty name.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *result = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return QString();
    return QString::fromLocal8Bit(result->pw_name);
}

QString groupName(gid_t gid)
{
    std::vector<char> buffer(16384);
    group entry{};
    group *result = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return QString();
    return QString::fromLocal8Bit(result->gr_name);
}
} // namespace

DeviceLock::DeviceLock() : m_peer(Service, Path, Interface) {}

bool DeviceLock::getState(int *state, QString *errorMessage) const
{
    const QDBusMessage reply = m_peer.call(QStringLiteral("GetState"));
    if (BusPeer::readFirst(reply, state))
        return true;
    *errorMessage = reply.errorMessage();
    return false;
}

void DeviceLock::subscribe(QObject *receiver, const char *slot)
{
    QDBusConnection::systemBus().connect(Service, Path, Interface, QStringLiteral("StateChanged"),
                                         receiver, slot);
}

bool isPrivilegedPid(uint pid)
{
    static const QStringList privilegedUsers{QStringLiteral("root"), QStringLiteral("marlune-mdm")};
    static const QStringList privilegedGroups{QStringLiteral("privileged")};

    struct stat info {};
    const QByteArray path = QStringLiteral("/proc/%1").arg(pid).toLocal8Bit();
    const bool exists = stat(path.constData(), &info) == 0;
    // A process that has already gone gets an empty name, which neither list holds, so the answer
    // is false.
    const QString owner = exists ? userName(info.st_uid) : QString();
    if (privilegedUsers.contains(owner))
        return true;
    // Reached only when the owner did not decide; supplementary groups do not count.
    const QString group = exists ? groupName(info.st_gid) : QString();
    return privilegedGroups.contains(group);
}
