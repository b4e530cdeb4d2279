#include "dbusservice.h"

#include "developermodeadaptor.h"
#include "logging.h"
#include "zorvexlog.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QTimer>

#include <sysexits.h>

namespace {
const QString ServiceName = QStringLiteral("zorvex.developermode");
const QString ObjectPath = QStringLiteral("/");
constexpr int IdleTimeout = 600000;
constexpr int AuditSource = 1;
constexpr int DeveloperModeEnabledEvent = 78;
constexpr int RemoteLoginEnabledEvent = 79;
constexpr int RemoteLoginDisabledEvent = 80;
// The controller's skipChecks: every request from the bus passes its gate.
constexpr bool DontSkipChecks = false;
} // namespace

DBusService::DBusService(QObject *parent)
    : QObject(parent), m_idleTimer(new QTimer(this)), m_developerMode(new DeveloperMode(this))
{
    m_idleTimer->setInterval(IdleTimeout);
    m_idleTimer->setSingleShot(true);

    // A change that closed something but is not stored yet would be lost
    // with the process: the idle end waits until the file holds it.
    connect(m_idleTimer, &QTimer::timeout, this, [this] {
        // When this holds the end back, the single-shot timer does not fire again by itself;
        // unstoredChangesStored below starts another full 600000 ms, ten minutes.
        if (!m_developerMode->holdsUnstoredChange())
            emit timeExpired();
    });
    connect(m_developerMode, &DeveloperMode::operationsFinished, this,
            [this] { m_idleTimer->start(); });
    connect(m_developerMode, &DeveloperMode::unstoredChangesStored, this, [this] {
        // A countdown already running keeps its remaining time. While operations run the timer
        // stays off, since operationsFinished will start it.
        if (!m_idleTimer->isActive() && !m_developerMode->hasRunningOperations())
            m_idleTimer->start();
    });
    connect(m_developerMode, &DeveloperMode::developerModeEnabledChanged, this,
            &DBusService::handleDeveloperModeEnabledChange);
    connect(m_developerMode, &DeveloperMode::remoteConnectionsAllowedChanged, this,
            &DBusService::handleRemoteConnectionEnabledChanged);
    // Relayed signal to signal, with no log event; the two handlers connected above can log before
    // they emit.
    connect(m_developerMode, &DeveloperMode::validationEnabledChanged, this,
            &DBusService::ValidationEnabledChanged);
    connect(m_developerMode, &DeveloperMode::silentInstallationEnabledChanged, this,
            &DBusService::SilentInstallationEnableChanged);
    connect(m_developerMode, &DeveloperMode::homeDebugEnabledChanged, this,
            &DBusService::HomeDebugEnabledChanged);
    connect(m_developerMode, &DeveloperMode::autoTestUiEnabledChanged, this,
            &DBusService::AutoTestUIEnabledChanged);
}

bool DBusService::start()
{
    new DevelopermodeAdaptor(this);

    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        qCWarning(lcDevMode) << "Cannot connect to the system bus:" << bus.lastError().message();
        return false;
    }
    if (!bus.registerObject(ObjectPath, this, QDBusConnection::ExportAdaptors)) {
        qCWarning(lcDevMode) << "Cannot register the object" << ObjectPath;
        return false;
    }
    if (!bus.registerService(ServiceName)) {
        qCWarning(lcDevMode) << "Cannot own the name" << ServiceName
                             << "on the system bus:" << bus.lastError().message();
        return false;
    }
    // The connection announces its own end with this signal, from no sender.
    bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), this,
                SLOT(handleBusDisconnected()));

    m_developerMode->closeDoorsReadAsClosed();
    m_idleTimer->start();
    return true;
}

bool DBusService::SetEnabled(bool enabled)
{
    return handleRequestResult(m_developerMode->setEnabled(enabled, callerPid(), DontSkipChecks));
}

bool DBusService::SetRemoteConnectionEnabled(bool enabled)
{
    return handleRequestResult(
        m_developerMode->setRemoteConnectionEnabled(enabled, callerPid(), DontSkipChecks));
}

bool DBusService::SetValidationEnabled(bool enabled)
{
    return handleRequestResult(
        m_developerMode->setValidationEnabled(enabled, callerPid(), DontSkipChecks));
}

bool DBusService::SetSilentInstallationEnabled(bool enabled)
{
    return handleRequestResult(
        m_developerMode->setSilentInstallationEnabled(enabled, callerPid(), DontSkipChecks));
}

bool DBusService::SetHomeDebugEnabled(bool enabled, bool force)
{
    return handleRequestResult(
        m_developerMode->setHomeDebugEnabled(enabled, force, callerPid(), DontSkipChecks));
}

bool DBusService::SetAutoTestUIEnabled(bool enabled)
{
    return handleRequestResult(
        m_developerMode->setAutoTestUiEnabled(enabled, callerPid(), DontSkipChecks));
}

void DBusService::SetBlocked(bool blocked)
{
    handleRequestResult(m_developerMode->setBlocked(blocked, callerPid(), DontSkipChecks));
}

bool DBusService::IsEnabled()
{
    return m_developerMode->isEnabled();
}

bool DBusService::IsRemoteConnectionEnabled()
{
    return m_developerMode->isRemoteConnectionEnabled();
}

bool DBusService::IsValidationEnabled()
{
    return m_developerMode->isValidationEnabled();
}

bool DBusService::IsSilentInstallationEnabled()
{
    return m_developerMode->isSilentInstallationEnabled();
}

bool DBusService::IsHomeDebugEnabled()
{
    return m_developerMode->isHomeDebugEnabled();
}

bool DBusService::IsAutoTestUIEnabled()
{
    return m_developerMode->isAutoTestUiEnabled();
}

int DBusService::LastError()
{
    return m_developerMode->lastError();
}

void DBusService::handleDeveloperModeEnabledChange(bool enabled)
{
    if (enabled)
        log_event(AuditSource, DeveloperModeEnabledEvent, "Developer mode enabled");
    emit EnabledChanged(enabled);
}

void DBusService::handleRemoteConnectionEnabledChanged(bool enabled)
{
    // Kept in a named variable so that the buffer behind constData() outlives the log call.
    const QByteArray text =
        QStringLiteral("Remote login %1")
            .arg(enabled ? QStringLiteral("enabled") : QStringLiteral("disabled"))
            .toLocal8Bit();
    log_event(AuditSource, enabled ? RemoteLoginEnabledEvent : RemoteLoginDisabledEvent,
              text.constData());
    emit RemoteConnectionEnabledChanged(enabled);
}

// A daemon without a bus serves nobody. A temporary failure: the unit counts
// it as a clean end and does not restart the daemon; the next bus starts it
// again when a caller asks for it.
void DBusService::handleBusDisconnected()
{
    stopAfterMove(EX_TEMPFAIL);
}

// The next daemon must not find the debug trees half moved: a running move
// ends first, and its outcome is stored before the process goes. The first
// request to stop holds; those after it (a second SIGTERM, the bus going
// while the move runs) change nothing.
void DBusService::stopAfterMove(int exitStatus)
{
    if (m_stopRequested)
        return;
    m_stopRequested = true;
    m_idleTimer->stop();
    if (!m_developerMode->isMovingDebugSymbols()) {
        emit stopped(exitStatus);
        return;
    }
    qCInfo(lcDevMode) << "Stop requested, waiting for the debug move to end";
    connect(
        m_developerMode, &DeveloperMode::debugSymbolsMoveFinished, this,
        [this, exitStatus] { emit stopped(exitStatus); }, Qt::QueuedConnection);
}

bool DBusService::handleRequestResult(RequestResult result)
{
    switch (result) {
    case Pending:
        // The caller gets true at once, meaning started rather than applied. The idle end must not
        // cut the operation short, so the timer rests until operationsFinished.
        m_idleTimer->stop();
        return true;
    case Failed:
        // Once an error reply is sent, Qt ignores the slot's return value, so the false below
        // never reaches the caller.
        sendErrorReply(QDBusError::InternalError, m_developerMode->lastErrorMessage());
        return false;
    case Done:
        break;
    }
    return true;
}

uint DBusService::callerPid()
{
    // connection() and message() are valid only while a bus call is being handled, so this must
    // run inside a slot called from the bus.
    return m_callers.verifiedPid(connection(), message().service());
}
