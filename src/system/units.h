#pragma once

#include "buspeer.h"

#include <QStringList>

// The systemd manager. Each call returns the reply message; callers judge it
// with checkReply(), the values in it are not read.
class SystemdManager
{
public:
    SystemdManager();

    QDBusMessage enableUnitFiles(const QStringList &files, bool runtime, bool force) const;
    QDBusMessage startUnit(const QString &name, const QString &mode) const;
    QDBusMessage disableUnitFiles(const QStringList &files, bool runtime) const;
    QDBusMessage stopUnit(const QString &name, const QString &mode) const;
    QDBusMessage restartUnit(const QString &name, const QString &mode) const;

private:
    BusPeer m_peer;
};

// True for a method return; warns about an error reply or an invalid message.
bool checkReply(const QDBusMessage &reply);
