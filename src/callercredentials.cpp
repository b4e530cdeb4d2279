#include "callercredentials.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusArgument>
#include <QVariantMap>

#include <sys/stat.h>

uint verifiedCallerPid(const QDBusConnection &connection, const QString &sender)
{
    QDBusMessage request = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionCredentials"));
    request << sender;
    const QDBusMessage reply = connection.call(request, QDBus::Block);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return 0;

    const QVariant first = reply.arguments().constFirst();
    if (first.userType() != qMetaTypeId<QDBusArgument>())
        return 0;
    QVariantMap credentials;
    first.value<QDBusArgument>() >> credentials;

    const QVariant pid = credentials.value(QStringLiteral("ProcessID"));
    const QVariant uid = credentials.value(QStringLiteral("UnixUserID"));
    if (pid.userType() != QMetaType::UInt || uid.userType() != QMetaType::UInt)
        return 0;

    struct stat info {};
    const QByteArray path = "/proc/" + QByteArray::number(pid.toUInt());
    if (stat(path.constData(), &info) != 0 || info.st_uid != uid.toUInt())
        return 0;
    return pid.toUInt();
}
