#pragma once

#include <QDBusMessage>
#include <QString>
#include <QVariantList>

// One service on the system bus, reached by blocking method calls with the
// bus's default reply time-out. Each peer module wraps one of these in a typed
// helper, so that service, path, interface and argument types are written once.
class BusPeer
{
public:
    BusPeer(QString service, QString path, QString interface);

    QDBusMessage call(const QString &method, const QVariantList &arguments = {}) const;

    // A method return whose first value is of type T; stores it in `value`.
    template<typename T> static bool readFirst(const QDBusMessage &reply, T *value)
    {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        const QVariant first = reply.arguments().constFirst();
        if (first.userType() != qMetaTypeId<T>())
            return false;
        *value = first.value<T>();
        return true;
    }

    static bool isMethodReturn(const QDBusMessage &reply)
    {
        return reply.type() == QDBusMessage::ReplyMessage;
    }

    const QString &service() const { return m_service; }
    const QString &path() const { return m_path; }
    const QString &interface() const { return m_interface; }

private:
    QString m_service;
    QString m_path;
    QString m_interface;
};
