#include "commands.h"

#include "developermodeclient.h"
#include "errorcodes.h"
#include "progress.h"

#include <QDir>
#include <QFileInfo>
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

QString statusLine(const char *label, const QString &value)
{
    return QString::fromLatin1(label).leftJustified(22) + value;
}

// The service keeps the code of its last failure, whoever caused it, until the
// next one: a success since clears it only after a debug tree move.
QString statusTable(const ServiceStatus &status)
{
    QStringList lines;
    for (int id = 0; id < FeatureCount; ++id) {
        lines << statusLine(feature(FeatureId(id)).label, QLatin1String(onOff(status.enabled[id])));
    }
    lines << statusLine("service blocked", showsBlockedView(status)
                                               ? QStringLiteral("yes (`devmodectl unblock`)")
                                               : QStringLiteral("no"));
    const QString message = errorMessage(ErrorCode(status.lastError));
    lines << statusLine("last failure",
                        status.lastError == NoError
                            ? QStringLiteral("none")
                            : QString::number(status.lastError) + QLatin1Char(' ') + message);
    return lines.join(QLatin1Char('\n'));
}

QString statusJson(const ServiceStatus &status)
{
    QJsonObject object;
    for (int id = 0; id < FeatureCount; ++id)
        object.insert(QLatin1String(feature(FeatureId(id)).jsonKey), status.enabled[id]);
    object.insert(QStringLiteral("blocked"), showsBlockedView(status));
    object.insert(
        QStringLiteral("lastError"),
        QJsonObject{{QStringLiteral("code"), status.lastError},
                    {QStringLiteral("message"), errorMessage(ErrorCode(status.lastError))}});
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// What a person can do next about the service's error `code`.
QString nextStep(ErrorCode code)
{
    switch (code) {
    case NoError:
    case DeveloperModeAlreadyEnabled:
        return QString();
    case ServiceBlocked:
        return QStringLiteral("the service is blocked; `devmodectl unblock`");
    case DeveloperModeDisabled:
        return QStringLiteral("`devmodectl enable` first");
    case AccessDenied:
        return QStringLiteral(
            "changes are made only by user root or marlune-mdm, or by group privileged");
    case NotEnoughSpace:
        return QStringLiteral("`devmodectl home-debug off --force` deletes them instead");
    default:
        return QStringLiteral("the service logs the reason (journalctl -u developermoded)");
    }
}

// Where the debug tree moves kept entries that still changed while they
// moved: folders beside the root paths, and a home tree left behind while
// home debug is off.
QStringList keptDebugEntries(bool homeDebug)
{
    QStringList kept;
    for (const QString &tree :
         {QStringLiteral("/usr/lib/debug"), QStringLiteral("/usr/src/debug")}) {
        const QFileInfo root(tree);
        const QFileInfoList beside =
            QDir(root.path())
                .entryInfoList({root.fileName() + QStringLiteral(".devmode-kept-*")},
                               QDir::Dirs | QDir::Hidden);
        for (const QFileInfo &folder : beside)
            kept << folder.filePath();
        const QFileInfo home(QStringLiteral("/home/.system") + tree);
        if (!homeDebug && home.isDir() && !home.isSymLink())
            kept << home.filePath();
    }
    return kept;
}

// The service's message with the next step.
QString explained(ErrorCode code)
{
    const QString step = nextStep(code);
    return step.isEmpty() ? errorMessage(code) : errorMessage(code) + QStringLiteral(": ") + step;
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

int Commands::failedCall()
{
    const ErrorCode code = m_client->errorCode();
    return fail(code == NoError ? m_client->errorText() : explained(code));
}

int Commands::status(bool json)
{
    ServiceStatus status;
    if (!m_client->status(&status))
        return failedCall();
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
        return failedCall();
    // Switching a one-way feature again, the service would refuse with "Once
    // enabled developer mode can not be disabled" and keep that error for all.
    if (before && feature.oneWay) {
        printOut(label + QStringLiteral(" was already on"));
        return ExitSuccess;
    }
    if (!m_client->request(feature, enable, force))
        return failedCall();

    bool now = false;
    if (!m_client->state(feature, &now))
        return failedCall();
    if (now != enable) {
        if (!waitForChange(feature)) {
            return fail(QStringLiteral(
                            "%1 did not change within %2 s; the service goes on in the background")
                            .arg(label)
                            .arg(m_timeoutSeconds));
        }
        if (!m_client->state(feature, &now))
            return failedCall();
    }
    if (now == enable) {
        printOut(label + QLatin1String(before == enable ? " was already " : " is ") +
                 QLatin1String(onOff(now)));
        if (QLatin1String(feature.jsonKey) == QLatin1String("homeDebug")) {
            for (const QString &kept : keptDebugEntries(now))
                printOut(QStringLiteral("entries that changed during the move are kept in %1; "
                                        "`devmodectl home-debug %2` again moves them once they "
                                        "no longer change")
                             .arg(kept, QLatin1String(onOff(now))));
        }
        return ExitSuccess;
    }
    return fail(backgroundFailure(feature, now));
}

// Why the feature stayed as it was although the service accepted the request:
// its change signal came with the old value. Where the work can end only one
// way, that is the reason; otherwise it is read from LastError, which holds
// the last failure of any caller, so a code that the work cannot end with
// stands for someone else's failure since.
QString Commands::backgroundFailure(const Feature &feature, bool now)
{
    const ErrorCode usual = feature.backgroundFailures[0];
    if (usual == NoError) {
        return QString::fromLatin1(feature.label) + QStringLiteral(" stayed ") +
               QLatin1String(onOff(now));
    }
    int code = NoError;
    if (feature.backgroundFailures[1] != NoError && m_client->lastError(&code) &&
        code == feature.backgroundFailures[1])
        return explained(ErrorCode(code));
    return explained(usual);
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
        return failedCall();
    if (blocked) {
        printOut(QStringLiteral("developer mode service is blocked"));
        return ExitSuccess;
    }
    // The service answers an unblock that waits for the device to be unlocked
    // like a done one; only its states tell them apart.
    ServiceStatus status;
    if (!m_client->status(&status))
        return failedCall();
    printOut(
        showsBlockedView(status)
            ? QStringLiteral("developer mode service stays blocked until the device is unlocked")
            : QStringLiteral("developer mode service is unblocked"));
    return ExitSuccess;
}
