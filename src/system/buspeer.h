#pragma once

#include "peerreply.h"

#include <QDBusMessage>
#include <QString>
#include <QVariantList>

// One service on the system bus, reached by blocking method calls with the
// bus's default reply time-out. Each peer helper in peers/ wraps one of these,
// so that service, path, interface and argument types are written once, and
// answers every call with a PeerReply.
class BusPeer
{
public:
    BusPeer(QString service, QString path, QString interface);

    // The reply read as PeerReply<T> reads it: for T void any method return
    // answers, otherwise a method return whose first value is a T.
    template<typename T = void>
    PeerReply<T> call(const QString &method, const QVariantList &arguments = {}) const
    {
        return PeerReply<T>(send(method, arguments));
    }

    // The reply itself, for a helper that reads more than the first value.
    QDBusMessage send(const QString &method, const QVariantList &arguments = {}) const;

private:
    QString m_service;
    QString m_path;
    QString m_interface;
};
