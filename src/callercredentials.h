#pragma once

#include <QString>

class QDBusConnection;

// The process id of a bus caller, taken from the credentials that the bus daemon
// recorded when the caller connected. The pid is handed on only while
// /proc/<pid> still belongs to the user id that connected: a caller that has
// since exec'd a set-user-id program, or exited and had its pid reused, gets 0,
// which no privilege check accepts.
uint verifiedCallerPid(const QDBusConnection &connection, const QString &sender);
