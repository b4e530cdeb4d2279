#pragma once

#include <QHash>
#include <QString>
#include <QVector>

class QDBusConnection;

// The process ids of bus callers, from the credentials that the bus daemon
// recorded when each caller connected. A pid is handed on only while
// /proc/<pid> still belongs to the user id that connected and to one of the
// group ids the connection had: a caller that has since exec'd a set-user-id
// or set-group-id program, or exited and had its pid reused, gets 0, which no
// privilege check accepts.
class CallerCredentials
{
public:
    uint verifiedPid(const QDBusConnection &connection, const QString &sender);

private:
    struct Credentials
    {
        uint pid = 0;
        uint uid = 0;
        // The effective and the supplementary groups at connect time.
        QVector<uint> gids;
    };

    static bool lookUp(const QDBusConnection &connection, const QString &sender,
                       Credentials *credentials);

    // The bus records a connection's credentials once and never reuses a
    // unique name, so an answer stays true for as long as the name exists.
    // Only the /proc look has to be made again for every request.
    QHash<QString, Credentials> m_known;
};
