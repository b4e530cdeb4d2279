#pragma once

#include "system/buspeer.h"

#include <QStringList>

// The systemd manager. Any method return answers; the change lists and job
// paths in the replies are not read.
class SystemdManager
{
public:
    SystemdManager();

    PeerReply<> enableUnitFiles(const QStringList &files, bool runtime, bool force) const;
    PeerReply<> startUnit(const QString &name, const QString &mode) const;
    PeerReply<> disableUnitFiles(const QStringList &files, bool runtime) const;
    PeerReply<> stopUnit(const QString &name, const QString &mode) const;
    PeerReply<> restartUnit(const QString &name, const QString &mode) const;

private:
    BusPeer m_peer;
};
