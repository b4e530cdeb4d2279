/*
 * Turns a bus sender name into a process id. The first request of a sender asks the bus daemon
 * through a blocking call and keeps the answer; later ones reuse it, but each is compared with
 * /proc again. A failed lookup is not kept, so the next request asks anew.
 */
#include "callercredentials.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <sys/stat.h>

namespace {
// Names of callers that have gone are dropped all at once beyond this many.
constexpr int MaxKnownCallers = 256;
} // namespace

uint CallerCredentials::verifiedPid(const QDBusConnection &connection, const QString &sender)
{
    auto known = m_known.constFind(sender);
    if (known == m_known.constEnd()) {
        Credentials credentials;
        if (!lookUp(connection, sender, &credentials))
            return 0;
        // Emptied before the insert, so that the new iterator stays valid: with 256 names held,
        // the next one ends up alone.
        if (m_known.size() >= MaxKnownCallers)
            m_known.clear();
        known = m_known.insert(sender, credentials);
    }

    struct stat info = {};
    // The directory normally carries the effective ids: a caller recorded with uid 1000 that runs
    // a set-user-id root program shows 0 here and is refused.
    const QByteArray path = "/proc/" + QByteArray::number(known->pid);
    // One look gives the owner and the group of the same moment.
    if (stat(path.constData(), &info) != 0 || info.st_uid != known->uid ||
        !known->gids.contains(info.st_gid))
        return 0;
    return known->pid;
}

bool CallerCredentials::lookUp(const QDBusConnection &connection, const QString &sender,
                               Credentials *credentials)
{
    QDBusMessage request = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionCredentials"));
    request << sender;
    const QDBusMessage reply = connection.call(request, QDBus::Block);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;

    const QVariant first = reply.arguments().constFirst();
    if (first.userType() != qMetaTypeId<QDBusArgument>())
        return false;
    QVariantMap values;
    first.value<QDBusArgument>() >> values;

    const QVariant pid = values.value(QStringLiteral("ProcessID"));
    const QVariant uid = values.value(QStringLiteral("UnixUserID"));
    const QVariant gids = values.value(QStringLiteral("UnixGroupIDs"));
    // A missing entry is an invalid variant and fails here; toUInt() would turn a missing uid into
    // 0, which is root.
    if (pid.userType() != QMetaType::UInt || uid.userType() != QMetaType::UInt ||
        gids.userType() != qMetaTypeId<QDBusArgument>())
        return false;
    const QDBusArgument gidList = gids.value<QDBusArgument>();
    // The element type is checked before extraction, and the output is written only once every
    // check has passed.
    if (gidList.currentSignature() != QLatin1String("au"))
        return false;
    gidList >> credentials->gids;
    credentials->pid = pid.toUInt();
    credentials->uid = uid.toUInt();
    return true;
}
