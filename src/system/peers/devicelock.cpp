/*
 * Reaches the lock service over D-Bus in two ways, a GetState call through the peer and a
 * StateChanged subscription on the system bus; both share the same three address constants.
 */
#include "devicelock.h"

#include <QDBusConnection>

namespace {
const QString Service = QStringLiteral("zorvex.AuthService");
const QString Path = QStringLiteral("/zorvex/AuthService/Devlock");
const QString Interface = QStringLiteral("zorvex.AuthService.Devlock");
} // namespace

DeviceLock::DeviceLock() : m_peer(Service, Path, Interface)
{
}

PeerReply<int> DeviceLock::getState() const
{
    return m_peer.call<int>(QStringLiteral("GetState"));
}

void DeviceLock::subscribe(QObject *receiver, const char *slot)
{
    QDBusConnection::systemBus().connect(Service, Path, Interface, QStringLiteral("StateChanged"),
                                         receiver, slot);
}
