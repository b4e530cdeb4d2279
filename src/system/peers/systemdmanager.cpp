/*
 * Enables, disables, starts, stops and restarts units through systemd's D-Bus manager object.
 * Enabling only sets up unit files and starts nothing, so a unit wanted both now and later needs
 * both calls.
 */
#include "systemdmanager.h"

SystemdManager::SystemdManager()
    : m_peer(QStringLiteral("org.freedesktop.systemd1"),
             QStringLiteral("/org/freedesktop/systemd1"),
             QStringLiteral("org.freedesktop.systemd1.Manager"))
{
}

PeerReply<> SystemdManager::enableUnitFiles(const QStringList &files, bool runtime,
                                            bool force) const
{
    return m_peer.call(QStringLiteral("EnableUnitFiles"), {files, runtime, force});
}

// A good reply means that systemd has queued the job, not that the unit is already running.
PeerReply<> SystemdManager::startUnit(const QString &name, const QString &mode) const
{
    return m_peer.call(QStringLiteral("StartUnit"), {name, mode});
}

PeerReply<> SystemdManager::disableUnitFiles(const QStringList &files, bool runtime) const
{
    return m_peer.call(QStringLiteral("DisableUnitFiles"), {files, runtime});
}

PeerReply<> SystemdManager::stopUnit(const QString &name, const QString &mode) const
{
    return m_peer.call(QStringLiteral("StopUnit"), {name, mode});
}

PeerReply<> SystemdManager::restartUnit(const QString &name, const QString &mode) const
{
    return m_peer.call(QStringLiteral("RestartUnit"), {name, mode});
}
