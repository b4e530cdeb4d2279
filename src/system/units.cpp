#include "units.h"

#include "logging.h"
#include "system.h"

namespace {
const QString ReplaceMode = QStringLiteral("replace");
} // namespace

SystemdManager::SystemdManager()
    : m_peer(QStringLiteral("org.freedesktop.systemd1"),
             QStringLiteral("/org/freedesktop/systemd1"),
             QStringLiteral("org.freedesktop.systemd1.Manager"))
{
}

QDBusMessage SystemdManager::enableUnitFiles(const QStringList &files, bool runtime,
                                             bool force) const
{
    return m_peer.call(QStringLiteral("EnableUnitFiles"), {files, runtime, force});
}

QDBusMessage SystemdManager::startUnit(const QString &name, const QString &mode) const
{
    return m_peer.call(QStringLiteral("StartUnit"), {name, mode});
}

QDBusMessage SystemdManager::disableUnitFiles(const QStringList &files, bool runtime) const
{
    return m_peer.call(QStringLiteral("DisableUnitFiles"), {files, runtime});
}

QDBusMessage SystemdManager::stopUnit(const QString &name, const QString &mode) const
{
    return m_peer.call(QStringLiteral("StopUnit"), {name, mode});
}

QDBusMessage SystemdManager::restartUnit(const QString &name, const QString &mode) const
{
    return m_peer.call(QStringLiteral("RestartUnit"), {name, mode});
}

bool checkReply(const QDBusMessage &reply)
{
    switch (reply.type()) {
    case QDBusMessage::ReplyMessage:
        return true;
    case QDBusMessage::ErrorMessage:
        qCWarning(lcSystem) << "Error reply" << reply.errorName() << reply.errorMessage();
        return false;
    default:
        qCWarning(lcSystem) << "Invalid message type";
        return false;
    }
}

// Enables and starts, or disables and stops, a unit; the second call is only
// made when systemd accepted the first. The jobs are not waited for.
bool System::setUnitEnabled(const QString &unit, bool enable)
{
    const SystemdManager systemd;
    if (enable) {
        if (!checkReply(systemd.enableUnitFiles({unit}, false, false)))
            return false;
        return checkReply(systemd.startUnit(unit, ReplaceMode));
    }
    if (!checkReply(systemd.disableUnitFiles({unit}, false)))
        return false;
    return checkReply(systemd.stopUnit(unit, ReplaceMode));
}
