#include "developermodeclient.h"

#include <QDBusMessage>

namespace {
const QString Service = QStringLiteral("zorvex.developermode");
const QString Path = QStringLiteral("/");
const QString Interface = QStringLiteral("zorvex.developermode");
} // namespace

DeveloperModeClient::DeveloperModeClient(QObject *parent)
    : QObject(parent), m_bus(QDBusConnection::systemBus())
{
}

bool DeveloperModeClient::isConnected()
{
    if (m_bus.isConnected())
        return true;
    m_errorText =
        QStringLiteral("cannot connect to the system bus: ") + m_bus.lastError().message();
    return false;
}

bool DeveloperModeClient::subscribe(const Feature &feature)
{
    if (m_bus.connect(Service, Path, Interface, QLatin1String(feature.changeSignal), this,
                      SIGNAL(changed(bool))))
        return true;
    m_errorText = QStringLiteral("cannot subscribe to ") + QLatin1String(feature.changeSignal);
    return false;
}

bool DeveloperModeClient::call(const char *method, const QVariantList &arguments,
                               QDBusMessage *reply)
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(Service, Path, Interface, QLatin1String(method));
    message.setArguments(arguments);
    // Blocks without running the event loop, so that change signals stay queued
    // until the caller waits for them.
    *reply = m_bus.call(message, QDBus::Block);
    if (reply->type() == QDBusMessage::ReplyMessage)
        return true;
    m_errorText = reply->errorMessage();
    return false;
}

bool DeveloperModeClient::state(const Feature &feature, bool *enabled)
{
    QDBusMessage reply;
    if (!call(feature.getter, {}, &reply))
        return false;
    const QVariantList values = reply.arguments();
    if (values.size() != 1 || values.first().userType() != QMetaType::Bool) {
        m_errorText = QStringLiteral("unexpected answer to ") + QLatin1String(feature.getter);
        return false;
    }
    *enabled = values.first().toBool();
    return true;
}

bool DeveloperModeClient::request(const Feature &feature, bool enable, bool force)
{
    QVariantList arguments{enable};
    if (feature.takesForce)
        arguments << force;
    QDBusMessage reply;
    return call(feature.setter, arguments, &reply);
}

bool DeveloperModeClient::setBlocked(bool blocked)
{
    QDBusMessage reply;
    return call("SetBlocked", {blocked}, &reply);
}

bool DeveloperModeClient::lastError(int *code)
{
    QDBusMessage reply;
    if (!call("LastError", {}, &reply))
        return false;
    const QVariantList values = reply.arguments();
    if (values.size() != 1 || values.first().userType() != QMetaType::Int) {
        m_errorText = QStringLiteral("unexpected answer to LastError");
        return false;
    }
    *code = values.first().toInt();
    return true;
}

bool DeveloperModeClient::status(ServiceStatus *status)
{
    for (int id = 0; id < FeatureCount; ++id) {
        if (!state(feature(FeatureId(id)), &status->enabled[id]))
            return false;
    }
    return lastError(&status->lastError);
}

bool showsBlockedView(const ServiceStatus &status)
{
    for (int id = 0; id < FeatureCount; ++id) {
        if (status.enabled[id] != (id == ValidationFeature))
            return false;
    }
    return true;
}
