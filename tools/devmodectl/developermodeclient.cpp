#include "developermodeclient.h"

#include <QMetaMethod>

namespace {
const QString ServiceName = QStringLiteral("zorvex.developermode");

// Errors of the bus, not of the service: nobody answered the call.
bool noServiceAnswered(const QDBusError &error)
{
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
    case QDBusError::Disconnected:
    case QDBusError::NoServer:
    // A service that ends has taken its object off the bus first.
    case QDBusError::UnknownObject:
        return true;
    default:
        // A bus activation that could not start the service.
        return error.name().startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")) ||
               error.name().startsWith(QLatin1String("org.freedesktop.systemd1."));
    }
}
} // namespace

DeveloperModeClient::DeveloperModeClient(QObject *parent)
    : QObject(parent), m_service(ServiceName, QStringLiteral("/"), QDBusConnection::systemBus()),
      m_watcher(ServiceName, QDBusConnection::systemBus(), QDBusServiceWatcher::WatchForOwnerChange)
{
    connect(&m_watcher, &QDBusServiceWatcher::serviceUnregistered, this,
            &DeveloperModeClient::serviceGone);
    connect(&m_watcher, &QDBusServiceWatcher::serviceRegistered, this,
            &DeveloperModeClient::serviceBack);
}

bool DeveloperModeClient::isConnected()
{
    if (m_service.connection().isConnected())
        return true;
    m_errorText = QStringLiteral("cannot connect to the system bus: ") +
                  m_service.connection().lastError().message();
    return false;
}

bool DeveloperModeClient::subscribe(const Feature &feature)
{
    // The signal comes from the feature's table entry, so one changed() serves whichever feature
    // was subscribed to. It carries only the bool, not which feature changed.
    if (connect(&m_service, feature.changed, this, &DeveloperModeClient::changed))
        return true;
    m_errorText = QStringLiteral("cannot subscribe to ") +
                  QString::fromLatin1(QMetaMethod::fromSignal(feature.changed).name());
    return false;
}

// Waits without running the event loop, so that change signals stay queued
// until the caller waits for them.
bool DeveloperModeClient::answered(QDBusPendingCall call)
{
    call.waitForFinished();
    m_serviceMissing = false;
    if (!call.isError()) {
        m_answeredBy = call.reply().service();
        return true;
    }
    m_errorText = call.error().message();
    m_serviceMissing = noServiceAnswered(call.error());
    // The service answers a refused or failed request with an internal error
    // carrying the message of its error code.
    m_errorCode =
        call.error().type() == QDBusError::InternalError ? errorCodeOf(m_errorText) : NoError;
    return false;
}

bool DeveloperModeClient::state(const Feature &feature, bool *enabled)
{
    const QDBusPendingReply<bool> reply = (m_service.*feature.getter)();
    // On an error `enabled` keeps its old value, so callers may read it only after a true return.
    if (!answered(reply))
        return false;
    *enabled = reply.value();
    return true;
}

bool DeveloperModeClient::request(const Feature &feature, bool enable, bool force)
{
    return answered(feature.request(m_service, enable, force));
}

bool DeveloperModeClient::setBlocked(bool blocked)
{
    return answered(m_service.SetBlocked(blocked));
}

bool DeveloperModeClient::lastError(int *code)
{
    const QDBusPendingReply<int> reply = m_service.LastError();
    if (!answered(reply))
        return false;
    *code = reply.value();
    return true;
}

bool DeveloperModeClient::status(ServiceStatus *status)
{
    // Stops at the first call that fails, which leaves `status` partly filled and the reason in
    // errorText().
    for (int id = 0; id < FeatureCount; ++id) {
        if (!state(feature(FeatureId(id)), &status->enabled[id]))
            return false;
    }
    return lastError(&status->lastError);
}

bool showsBlockedView(const ServiceStatus &status)
{
    for (int id = 0; id < FeatureCount; ++id) {
        // The comparison expects true for ValidationFeature and false for the rest: developer mode
        // on already ends the loop at id 0.
        if (status.enabled[id] != (id == ValidationFeature))
            return false;
    }
    return true;
}
