#include "commands.h"

#include "debuglayout.h"
#include "developermodeclient.h"
#include "errorcodes.h"
#include "progress.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

namespace {
const char JournalCommand[] = "journalctl -u developermoded";
// How often a service that has gone is asked for again.
const int ServiceRetryMs = 1000;

// What the command prints goes to standard output as it is; a write that
// fails there is not reported, so the exit status stays the service's answer.
void printOut(const QString &text)
{
    (void)fputs(qPrintable(text + QLatin1Char('\n')), stdout);
}

const char *onOff(bool enabled)
{
    return enabled ? "on" : "off";
}

QString statusLine(const char *label, const QString &value)
{
    return QString::fromLatin1(label).leftJustified(22) + value;
}

QString jsonText(const QJsonObject &object, JsonMode mode)
{
    const QByteArray text = QJsonDocument(object).toJson(
        mode == JsonMode::Pretty ? QJsonDocument::Indented : QJsonDocument::Compact);
    return QString::fromUtf8(text).trimmed();
}

// A blocked service shows every feature off and validation on, and so can an
// unblocked one (a device provisioned with validation on, developer mode
// off): the pattern proves only that the service is not blocked where it
// is missing.
const char *const ProbablyBlocked =
    "probably: every feature reads off and validation on, as while blocked "
    "(`devmodectl unblock`)";

// The service keeps the code of its last failure, whoever caused it, until the
// next one: a success since clears it only after a debug tree move.
QString statusTable(const ServiceStatus &status)
{
    QStringList lines;
    for (int id = 0; id < FeatureCount; ++id) {
        lines << statusLine(feature(FeatureId(id)).label, QLatin1String(onOff(status.enabled[id])));
    }
    lines << statusLine("service blocked",
                        QLatin1String(showsBlockedView(status) ? ProbablyBlocked : "no"));
    const QString message = errorMessage(ErrorCode(status.lastError));
    lines << statusLine("last failure",
                        status.lastError == NoError
                            ? QStringLiteral("none")
                            : QString::number(status.lastError) + QLatin1Char(' ') + message);
    return lines.join(QLatin1Char('\n'));
}

// "blocked" is false where the service cannot be blocked, and null (not
// known) where the states read as while blocked.
QString statusJson(const ServiceStatus &status, JsonMode mode)
{
    QJsonObject object;
    for (int id = 0; id < FeatureCount; ++id)
        object.insert(QLatin1String(feature(FeatureId(id)).jsonKey), status.enabled[id]);
    object.insert(QStringLiteral("blocked"),
                  showsBlockedView(status) ? QJsonValue() : QJsonValue(false));
    object.insert(
        QStringLiteral("lastError"),
        QJsonObject{{QStringLiteral("code"), status.lastError},
                    {QStringLiteral("message"), errorMessage(ErrorCode(status.lastError))}});
    return jsonText(object, mode);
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
        return QStringLiteral("the service logs the reason (%1)")
            .arg(QLatin1String(JournalCommand));
    }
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
    (void)fprintf(stderr, "devmodectl: %s\n", qPrintable(message));
    return ExitFailure;
}

// A service that does not answer at all has not started, or ended: the bus's
// own message only says that no reply came, so the next step names where the
// unit's log is.
int Commands::failedCall()
{
    if (m_client->serviceMissing()) {
        return fail(
            QStringLiteral("the developer mode service (zorvex.developermode) did not "
                           "answer: %1; `systemctl status developermoded` and `%2` tell why")
                .arg(m_client->errorText(), QLatin1String(JournalCommand)));
    }
    const ErrorCode code = m_client->errorCode();
    return fail(code == NoError ? m_client->errorText() : explained(code));
}

int Commands::status(JsonMode json)
{
    ServiceStatus status;
    if (!m_client->status(&status))
        return failedCall();
    printOut(json == JsonMode::Off ? statusTable(status) : statusJson(status, json));
    return ExitSuccess;
}

int Commands::showFeature(const Feature &feature, JsonMode json)
{
    bool enabled = false;
    if (!m_client->state(feature, &enabled))
        return failedCall();
    printOut(json == JsonMode::Off
                 ? QLatin1String(onOff(enabled))
                 : jsonText(QJsonObject{{QLatin1String(feature.jsonKey), enabled}}, json));
    return ExitSuccess;
}

// The service answers a request true both when it is done and when it goes on
// in the background, so the outcome is read from the feature's state: after the
// reply, or once the change signal arrived when the state had not changed yet.
//
// Home debug also answers true, doing nothing, while a debug tree move runs;
// that move then ends where it was going, which may not be where this request
// asked. Its state does not show the move, the layout of the trees does: one
// that is neither finished one means a move runs after the request, begun by
// it or found by it, and its change signal is waited for.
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
    // A move begins with this request only from a finished layout.
    const bool ownMove =
        !feature.movesDebugTrees || (before != enable && DebugLayout::finished(before));
    m_deadline = QDeadlineTimer(qint64(m_timeoutSeconds) * 1000);
    if (!m_client->request(feature, enable, force))
        return failedCall();
    const QString requestTakenBy = m_client->answeredBy();

    // The service that took the request may end before it is asked how it
    // went (stopped, or killed during a move); the next one reads the state
    // from its settings file, and no change signal comes for the request.
    bool now = false;
    if (!readState(feature, &now))
        return failedCall();
    const bool moving = feature.movesDebugTrees && !DebugLayout::finished(now);
    if (now == enable && !moving)
        return succeeded(feature, now, before == enable);
    if (m_client->answeredBy() != requestTakenBy)
        return fail(outcome(feature, enable, now, ownMove, Wait::ServiceGone));
    const QString what = ownMove ? label : QStringLiteral("the debug symbol move under way");
    const Wait waited = waitForChange(what);
    if (waited == Wait::TimedOut) {
        return fail(
            QStringLiteral("%1 did not %2 within %3 s; the service goes on in the background")
                .arg(what, QLatin1String(ownMove ? "change" : "end"))
                .arg(m_timeoutSeconds));
    }
    if (!readState(feature, &now))
        return failedCall();
    if (now == enable)
        return succeeded(feature, now, false);
    return fail(outcome(feature, enable, now, ownMove, waited));
}

// The feature is as asked. A debug tree move may have kept entries that still
// changed while it ran: each place is named, with what moves them later.
int Commands::succeeded(const Feature &feature, bool now, bool already)
{
    printOut(QString::fromLatin1(feature.label) +
             QLatin1String(already ? " was already " : " is ") + QLatin1String(onOff(now)));
    if (feature.movesDebugTrees) {
        for (const QString &kept : DebugLayout::kept(now))
            printOut(QStringLiteral("entries that changed during the move are kept in %1; "
                                    "`devmodectl home-debug %2` again moves them once they "
                                    "no longer change")
                         .arg(kept, QLatin1String(onOff(now))));
    }
    return ExitSuccess;
}

// Why the feature is not as asked, after the wait.
QString Commands::outcome(const Feature &feature, bool enable, bool now, bool ownMove, Wait waited)
{
    const QString state =
        QString::fromLatin1(feature.label) + QStringLiteral(" is ") + QLatin1String(onOff(now));
    const QString again = QStringLiteral("`devmodectl %1 %2` again")
                              .arg(QLatin1String(feature.command), QLatin1String(onOff(enable)));
    // No change signal came: the service ended (killed, or crashed) first.
    if (waited == Wait::ServiceGone) {
        return state + QStringLiteral(": the service stopped before the change ended (`%1` says "
                                      "why); %2")
                           .arg(QLatin1String(JournalCommand), again);
    }
    if (ownMove)
        return backgroundFailure(feature, now);
    // A move that was under way: it failed, or it went elsewhere.
    int code = NoError;
    if (m_client->lastError(&code) &&
        (code == feature.backgroundFailures[0] || code == feature.backgroundFailures[1]))
        return explained(ErrorCode(code));
    return state + QStringLiteral(": the debug symbol move under way ended there, and the service "
                                  "carries out no request during a move; %1")
                       .arg(again);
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

Commands::Wait Commands::waitForChange(const QString &what)
{
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop,
                     [&loop] { loop.exit(int(Wait::TimedOut)); });
    QObject::connect(m_client, &DeveloperModeClient::changed, &loop,
                     [&loop] { loop.exit(int(Wait::Changed)); });
    QObject::connect(m_client, &DeveloperModeClient::serviceGone, &loop,
                     [&loop] { loop.exit(int(Wait::ServiceGone)); });
    const Progress progress(what, m_timeoutSeconds);
    deadline.start(int(m_deadline.remainingTime()));
    return Wait(loop.exec());
}

// A service that stops after its change (an upgrade stops it once a move has
// ended) can leave before it answers; the bus, or the next caller, starts it
// again, and the new one reads the outcome from its settings file.
bool Commands::readState(const Feature &feature, bool *enabled)
{
    if (m_client->state(feature, enabled))
        return true;
    if (!m_client->serviceMissing())
        return false;
    const Progress progress(QStringLiteral("the developer mode service to come back"),
                            int(m_deadline.remainingTime() / 1000));
    while (!m_deadline.hasExpired()) {
        waitForService();
        if (m_client->state(feature, enabled))
            return true;
        if (!m_client->serviceMissing())
            return false;
    }
    return false;
}

void Commands::waitForService()
{
    QEventLoop loop;
    QTimer retry;
    retry.setSingleShot(true);
    QObject::connect(&retry, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(m_client, &DeveloperModeClient::serviceBack, &loop, &QEventLoop::quit);
    retry.start(int(qMin<qint64>(ServiceRetryMs, m_deadline.remainingTime())));
    loop.exec();
}

int Commands::setBlocked(bool blocked)
{
    ServiceStatus before;
    if (!blocked && !m_client->status(&before))
        return failedCall();
    if (!m_client->setBlocked(blocked))
        return failedCall();
    if (blocked) {
        printOut(QStringLiteral("developer mode service is blocked"));
        return ExitSuccess;
    }
    // The service answers an unblock that waits for the device to be unlocked
    // like a done one; only its states tell them apart, and only where they
    // did not read as while blocked before.
    ServiceStatus after;
    if (!m_client->status(&after))
        return failedCall();
    printOut(showsBlockedView(before) && showsBlockedView(after)
                 ? QStringLiteral("developer mode service stays blocked until the device is "
                                  "unlocked, if it was blocked: its states still read as while "
                                  "blocked")
                 : QStringLiteral("developer mode service is unblocked"));
    return ExitSuccess;
}
