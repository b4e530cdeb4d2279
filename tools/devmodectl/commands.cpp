#include "commands.h"

#include "developermodeclient.h"
#include "errorcodes.h"
#include "progress.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

namespace {
void printOut(const QString &text)
{
    fputs(qPrintable(text + QLatin1Char('\n')), stdout);
}

const char *onOff(bool enabled)
{
    return enabled ? "on" : "off";
}

QString statusTable(const ServiceStatus &status)
{
    const int width = 22;
    QString table;
    for (int id = 0; id < FeatureCount; ++id) {
        table += QString::fromLatin1(feature(FeatureId(id)).label).leftJustified(width) +
                 QLatin1String(onOff(status.enabled[id])) + QLatin1Char('\n');
    }
    table += QStringLiteral("last error").leftJustified(width) + QString::number(status.lastError);
    const QString message = errorMessage(ErrorCode(status.lastError));
    if (!message.isEmpty())
        table += QLatin1Char(' ') + message;
    return table;
}

QString statusJson(const ServiceStatus &status)
{
    QJsonObject object;
    for (int id = 0; id < FeatureCount; ++id)
        object.insert(QLatin1String(feature(FeatureId(id)).jsonKey), status.enabled[id]);
    object.insert(
        QStringLiteral("lastError"),
        QJsonObject{{QStringLiteral("code"), status.lastError},
                    {QStringLiteral("message"), errorMessage(ErrorCode(status.lastError))}});
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
} // namespace

Commands::Commands(DeveloperModeClient *client, int timeoutSeconds)
    : m_client(client), m_timeoutSeconds(timeoutSeconds)
{
}

int Commands::fail(const QString &message)
{
    fprintf(stderr, "devmodectl: %s\n", qPrintable(message));
    return ExitFailure;
}

int Commands::status(bool json)
{
    ServiceStatus status;
    if (!m_client->status(&status))
        return fail(m_client->errorText());
    printOut(json ? statusJson(status) : statusTable(status));
    return ExitSuccess;
}

// The service answers a request true both when it is done and when it goes on
// in the background, so the outcome is read from the feature's state: after the
// reply, or once the change signal arrived when the state had not changed yet.
int Commands::switchFeature(const Feature &feature, bool enable, bool force)
{
    const QString label = QString::fromLatin1(feature.label);
    bool before = false;
    if (!m_client->subscribe(feature) || !m_client->state(feature, &before))
        return fail(m_client->errorText());
    // Switching a one-way feature again, the service would refuse with "Once
    // enabled developer mode can not be disabled" and keep that error for all.
    if (before && feature.oneWay) {
        printOut(label + QStringLiteral(" was already on"));
        return ExitSuccess;
    }
    if (!m_client->request(feature, enable, force))
        return fail(m_client->errorText());

    bool now = false;
    if (!m_client->state(feature, &now))
        return fail(m_client->errorText());
    if (now != enable) {
        if (!waitForChange(feature)) {
            return fail(QStringLiteral(
                            "%1 did not change within %2 s; the service goes on in the background")
                            .arg(label)
                            .arg(m_timeoutSeconds));
        }
        if (!m_client->state(feature, &now))
            return fail(m_client->errorText());
    }
    if (now == enable) {
        printOut(label + QLatin1String(before == enable ? " was already " : " is ") +
                 QLatin1String(onOff(now)));
        return ExitSuccess;
    }
    int code = 0;
    if (!m_client->lastError(&code))
        return fail(m_client->errorText());
    const QString message = errorMessage(ErrorCode(code));
    return fail(message.isEmpty() ? label + QStringLiteral(" stayed ") + QLatin1String(onOff(now))
                                  : message);
}

bool Commands::waitForChange(const Feature &feature)
{
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
    QObject::connect(m_client, &DeveloperModeClient::changed, &loop, [&loop] { loop.exit(0); });
    const Progress progress(QString::fromLatin1(feature.label), m_timeoutSeconds);
    deadline.start(m_timeoutSeconds * 1000);
    return loop.exec() == 0;
}

int Commands::setBlocked(bool blocked)
{
    if (!m_client->setBlocked(blocked))
        return fail(m_client->errorText());
    if (blocked) {
        printOut(QStringLiteral("developer mode service is blocked"));
        return ExitSuccess;
    }
    // The service answers an unblock that waits for the device to be unlocked
    // like a done one; only its states tell them apart.
    ServiceStatus status;
    if (!m_client->status(&status))
        return fail(m_client->errorText());
    printOut(
        showsBlockedView(status)
            ? QStringLiteral("developer mode service stays blocked until the device is unlocked")
            : QStringLiteral("developer mode service is unblocked"));
    return ExitSuccess;
}
