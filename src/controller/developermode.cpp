#include "developermode.h"

#include "logging.h"
#include "system/publickeymanager.h"

#include <QHash>
#include <QSet>

namespace {
const QString AutoTestUnit = QStringLiteral("pravix-bridge.service");
} // namespace

DeveloperMode::DeveloperMode(QObject *parent)
    : QObject(parent), m_settings(QSharedPointer<Settings>::create()),
      m_system(QSharedPointer<System>::create()),
      m_publicKeyManager(QSharedPointer<PublicKeyManager>::create())
{
    m_enabled = readFlag(Settings::EnabledKey);
    m_remoteConnectionEnabled = readFlag(Settings::RemoteConnectionEnabledKey);
    m_validationEnabled = readFlag(Settings::ValidationEnabledKey);
    m_silentInstallationEnabled = readFlag(Settings::SilentInstallationEnabledKey);
    m_homeDebugEnabled = readFlag(Settings::HomeDebugEnabledKey);
    m_homeDebugForce = false;
    m_autoTestUiEnabled = readFlag(Settings::UiAutoTestsEnabledKey);
    m_blocked = readFlag(Settings::ServiceBlockedKey);

    // First start with this settings file: hide the developer USB mode. The
    // outcome is not looked at; the step runs once per settings file.
    if (!readFlag(Settings::InitializedKey)) {
        m_system->initializeUsbModes();
        m_settings->set(Settings::InitializedKey, true);
    }
}

DeveloperMode::DeveloperMode(QSharedPointer<System> system, QSharedPointer<Settings> settings,
                             QSharedPointer<PublicKeyManager> publicKeyManager)
    : QObject(nullptr), m_settings(std::move(settings)), m_system(std::move(system)),
      m_publicKeyManager(std::move(publicKeyManager)), m_validationEnabled(true), m_blocked(true)
{
}

// Members go in reverse order: key manager, system facade, settings store.
DeveloperMode::~DeveloperMode() = default;

// A stored bool is taken as it is, anything else as Qt converts it ("true" of
// the file gives true); a missing or unconvertible value reads as false.
bool DeveloperMode::readFlag(Settings::Key key)
{
    return m_settings->get(key).toBool();
}

bool DeveloperMode::isEnabled() const
{
    return !m_blocked && m_enabled;
}

bool DeveloperMode::isRemoteConnectionEnabled() const
{
    return !m_blocked && m_remoteConnectionEnabled;
}

// A blocked service reports validation as on.
bool DeveloperMode::isValidationEnabled() const
{
    return m_blocked || m_validationEnabled;
}

bool DeveloperMode::isSilentInstallationEnabled() const
{
    return !m_blocked && m_silentInstallationEnabled;
}

bool DeveloperMode::isHomeDebugEnabled() const
{
    return !m_blocked && m_homeDebugEnabled;
}

bool DeveloperMode::isAutoTestUiEnabled() const
{
    return !m_blocked && m_autoTestUiEnabled;
}

int DeveloperMode::lastError() const
{
    return m_lastError;
}

QString DeveloperMode::lastErrorMessage() const
{
    static const QHash<ErrorCode, QString> messages{
        {NoError, QString()},
        {DeveloperModeAlreadyEnabled,
         QStringLiteral("Once enabled developer mode can not be disabled")},
        {ServiceBlocked, QStringLiteral("Changes can not be done right now")},
        {DeveloperModeDisabled,
         QStringLiteral("Can not make changes while developer mode is disabled")},
        {AccessDenied, QStringLiteral("Access denied")},
        {PackageInstallationFailed,
         QStringLiteral("Failed to install additional developer mode packages")},
        {RemoteConnectionChangeFailed, QStringLiteral("Failed to allow remote connections")},
        {RemoteLoginChangeFailed, QStringLiteral("Failed to enable remote login")},
        {DebugSymbolsMoveFailed, QStringLiteral("Failed to move debug symbols")},
        {NotEnoughSpace, QStringLiteral("Not enough space to move debug symbols back to root")},
        {PublicKeysTrustFailed, QStringLiteral("Failed to add public keys to the trusted ones")},
        {AutoTestServiceChangeFailed,
         QStringLiteral("Failed to change ui auto test service state")},
        {PreloadPermissionsFailed, QStringLiteral("Can not process preload permissions file")},
    };
    return messages.value(m_lastError);
}

// The first check that refuses sets the error code and ends the gate.
bool DeveloperMode::isRequestAllowed(uint pid, Settings::Key key)
{
    static const QSet<Settings::Key> keysNeedingDeveloperMode{
        Settings::RemoteConnectionEnabledKey,   Settings::ValidationEnabledKey,
        Settings::SilentInstallationEnabledKey, Settings::HomeDebugEnabledKey,
        Settings::UiAutoTestsEnabledKey,
    };

    if (key == Settings::EnabledKey && m_enabled) {
        qCWarning(lcDevMode) << "Developer mode enabled, further changes are prohibited";
        m_lastError = DeveloperModeAlreadyEnabled;
        return false;
    }
    if (key != Settings::ServiceBlockedKey && m_blocked) {
        qCWarning(lcDevMode) << "Service blocked";
        m_lastError = ServiceBlocked;
        return false;
    }
    if (!m_system->isPrivilegedProcess(pid)) {
        qCWarning(lcDevMode) << "Access is not allowed for" << pid;
        m_lastError = AccessDenied;
        return false;
    }
    if (keysNeedingDeveloperMode.contains(key) && !m_enabled) {
        qCWarning(lcDevMode) << "Developer mode disabled";
        m_lastError = DeveloperModeDisabled;
        return false;
    }
    return true;
}

RequestResult DeveloperMode::setEnabled(bool enabled, uint pid, bool skipChecks)
{
    qCInfo(lcDevMode) << "Trying to" << (enabled ? "enable" : "disable") << "developer mode";
    if (!skipChecks && !isRequestAllowed(pid, Settings::EnabledKey))
        return Failed;
    if (enabled == m_enabled)
        return Done;
    // An installation already runs; its outcome is announced once.
    if (enabled && isOperationRunning(InstallPackages))
        return Done;
    return startOperation(InstallPackages);
}

RequestResult DeveloperMode::setRemoteConnectionEnabled(bool enabled, uint pid, bool skipChecks)
{
    qCInfo(lcDevMode) << (enabled ? "Allowing" : "Prohibiting") << "remote connection";
    if (!skipChecks && !isRequestAllowed(pid, Settings::RemoteConnectionEnabledKey))
        return Failed;
    if (enabled == m_remoteConnectionEnabled)
        return Done;
    if (!m_system->setRemoteConnectionsAllowed(enabled)) {
        qCWarning(lcDevMode) << "Failed to" << (enabled ? "allow" : "prohibit") << "remote login";
        m_lastError = RemoteConnectionChangeFailed;
        return Failed;
    }
    // The firewall step stays as it is when remote login cannot follow.
    if (!m_system->setRemoteLoginEnabled(enabled)) {
        qCWarning(lcDevMode) << "Failed to" << (enabled ? "enable" : "disable")
                             << "remote login service";
        m_lastError = RemoteLoginChangeFailed;
        return Failed;
    }
    m_remoteConnectionEnabled = enabled;
    m_settings->set(Settings::RemoteConnectionEnabledKey, enabled);
    emit remoteConnectionsAllowedChanged(enabled);
    return Done;
}

RequestResult DeveloperMode::setValidationEnabled(bool enabled, uint pid, bool skipChecks)
{
    qCInfo(lcDevMode) << (enabled ? "Enabling" : "Prohibiting") << "validation";
    if (!skipChecks && !isRequestAllowed(pid, Settings::ValidationEnabledKey))
        return Failed;
    if (enabled == m_validationEnabled)
        return Done;
    m_validationEnabled = enabled;
    m_settings->set(Settings::ValidationEnabledKey, enabled);
    emit validationEnabledChanged(enabled);
    return Done;
}

RequestResult DeveloperMode::setSilentInstallationEnabled(bool enabled, uint pid, bool skipChecks)
{
    qCInfo(lcDevMode) << (enabled ? "Enabling" : "Disabling") << "silent installation";
    if (!skipChecks && !isRequestAllowed(pid, Settings::SilentInstallationEnabledKey))
        return Failed;
    if (enabled == m_silentInstallationEnabled)
        return Done;
    m_silentInstallationEnabled = enabled;
    m_settings->set(Settings::SilentInstallationEnabledKey, enabled);
    emit silentInstallationEnabledChanged(enabled);
    return Done;
}

RequestResult DeveloperMode::setAutoTestUiEnabled(bool enabled, uint pid, bool skipChecks)
{
    qCInfo(lcDevMode) << (enabled ? "Enabling" : "Disabling") << "ui auto testing";
    if (!skipChecks && !isRequestAllowed(pid, Settings::UiAutoTestsEnabledKey))
        return Failed;
    if (enabled == m_autoTestUiEnabled)
        return Done;
    if (!m_system->setUnitEnabled(AutoTestUnit, enabled)) {
        m_lastError = AutoTestServiceChangeFailed;
        return Failed;
    }
    if (!m_system->setAutoTestPreload(enabled)) {
        // Without the preload file the bridge service is of no use: switch it back.
        m_lastError = PreloadPermissionsFailed;
        const bool rolledBack = m_system->setUnitEnabled(AutoTestUnit, !enabled);
        qCDebug(lcDevMode) << "Auto test service rollback" << (rolledBack ? "done" : "failed");
        return Failed;
    }
    m_autoTestUiEnabled = enabled;
    m_settings->set(Settings::UiAutoTestsEnabledKey, enabled);
    emit autoTestUiEnabledChanged(enabled);
    return Done;
}

RequestResult DeveloperMode::setHomeDebugEnabled(bool enabled, bool force, uint pid,
                                                 bool skipChecks)
{
    qCInfo(lcDevMode) << (enabled ? "Enabling" : "Disabling") << "home debug";
    if (!skipChecks && !isRequestAllowed(pid, Settings::HomeDebugEnabledKey))
        return Failed;
    // The value in place asks for no move, unless a move that failed or was
    // killed left the trees half way: then this one finishes or undoes it.
    if (enabled == m_homeDebugEnabled && m_system->debugSymbolsInPlace(enabled))
        return Done;
    // One move at a time; the running one keeps the force flag it started with.
    if (isOperationRunning(MoveDebugSymbols))
        return Done;
    m_homeDebugForce = force;
    m_homeDebugTarget = enabled;
    return startOperation(MoveDebugSymbols);
}

RequestResult DeveloperMode::setBlocked(bool blocked, uint pid, bool skipChecks)
{
    qCInfo(lcDevMode) << (blocked ? "Blocking" : "Unblocking") << "developer mode service";
    if (!skipChecks && !isRequestAllowed(pid, Settings::ServiceBlockedKey))
        return Failed;
    if (blocked) {
        // Cancels a postponed unblock; the service simply stays blocked.
        if (isOperationRunning(WaitForUnlock)) {
            finishOperation(WaitForUnlock);
            return Done;
        }
        if (m_blocked)
            return Done;
        applyBlockedState(true);
        return Done;
    }
    if (!m_blocked)
        return Done;
    if (isOperationRunning(WaitForUnlock))
        return Done;
    if (m_system->isDeviceUnlocked()) {
        applyBlockedState(false);
        return Done;
    }
    qCInfo(lcDevMode) << "Delaying unblock until device is unlocked";
    return startOperation(WaitForUnlock);
}

// Announces what the getters report after the change, then stores the state.
// A failed firewall or remote login step does not stop the rest, but is logged
// so that a port left open never goes unnoticed.
void DeveloperMode::applyBlockedState(bool blocked)
{
    if (m_remoteConnectionEnabled) {
        if (!m_system->setRemoteConnectionsAllowed(!blocked))
            qCWarning(lcDevMode) << "Failed to" << (blocked ? "close" : "open")
                                 << "remote connections while"
                                 << (blocked ? "blocking" : "unblocking");
        if (!m_system->setRemoteLoginEnabled(!blocked))
            qCWarning(lcDevMode) << "Failed to" << (blocked ? "disable" : "enable")
                                 << "remote login while" << (blocked ? "blocking" : "unblocking");
        emit remoteConnectionsAllowedChanged(!blocked);
    }
    if (!m_validationEnabled)
        emit validationEnabledChanged(blocked);
    if (m_silentInstallationEnabled)
        emit silentInstallationEnabledChanged(!blocked);
    if (m_autoTestUiEnabled)
        emit autoTestUiEnabledChanged(!blocked);
    m_blocked = blocked;
    m_settings->set(Settings::ServiceBlockedKey, blocked);
}

bool DeveloperMode::isOperationRunning(OperationType type) const
{
    return m_runningOperations.contains(type);
}

// The outcome of a started operation arrives later through a System signal,
// connected here and disconnected in finishOperation.
RequestResult DeveloperMode::startOperation(OperationType type)
{
    if (isOperationRunning(type))
        return Pending;

    switch (type) {
    case Fake:
        qCWarning(lcDevMode) << "Can not start fake operation";
        return Failed;
    case InstallPackages:
        if (!m_publicKeyManager->trustPublicKeys()) {
            m_lastError = PublicKeysTrustFailed;
            emit developerModeEnabledChanged(false);
            return Failed;
        }
        connect(m_system.data(), &System::developerModePackageInstalled, this,
                [this](bool installed) { handlePackageInstalled(installed); });
        m_system->installDeveloperModePackages();
        break;
    case WaitForUnlock:
        connect(m_system.data(), &System::deviceUnlocked, this, [this] { handleDeviceUnlocked(); });
        break;
    case MoveDebugSymbols:
        connect(m_system.data(), &System::debugSymbolsMoved, this,
                [this](System::DebugMoveResult state) { handleDebugSymbolsMoved(state); });
        m_system->moveDebugSymbols(m_homeDebugTarget, m_homeDebugForce);
        break;
    }
    m_runningOperations.append(type);
    return Pending;
}

void DeveloperMode::finishOperation(OperationType type)
{
    if (m_runningOperations.isEmpty())
        qCWarning(lcDevMode) << "Request to finish operation while non running";

    switch (type) {
    case Fake:
        qCWarning(lcDevMode) << "Can not finish fake operation";
        return;
    case InstallPackages:
        disconnect(m_system.data(), &System::developerModePackageInstalled, this, nullptr);
        break;
    case WaitForUnlock:
        disconnect(m_system.data(), &System::deviceUnlocked, this, nullptr);
        break;
    case MoveDebugSymbols:
        disconnect(m_system.data(), &System::debugSymbolsMoved, this, nullptr);
        break;
    }
    m_runningOperations.removeAll(type);
    if (m_runningOperations.isEmpty())
        emit operationsFinished();
}

void DeveloperMode::handlePackageInstalled(bool installed)
{
    if (installed) {
        m_enabled = true;
        m_settings->set(Settings::EnabledKey, true);
    } else {
        m_lastError = PackageInstallationFailed;
    }
    emit developerModeEnabledChanged(installed);
    finishOperation(InstallPackages);
}

void DeveloperMode::handleDebugSymbolsMoved(System::DebugMoveResult state)
{
    switch (state) {
    case System::DebugMoveSucceeded:
        m_lastError = NoError;
        m_homeDebugEnabled = m_homeDebugTarget;
        m_settings->set(Settings::HomeDebugEnabledKey, m_homeDebugEnabled);
        break;
    case System::DebugMoveNotEnoughSpace:
        m_lastError = NotEnoughSpace;
        break;
    case System::DebugMoveFailed:
        m_lastError = DebugSymbolsMoveFailed;
        break;
    }
    // Repeats the unchanged value when the move did not happen.
    emit homeDebugEnabledChanged(m_homeDebugEnabled);
    finishOperation(MoveDebugSymbols);
}

void DeveloperMode::handleDeviceUnlocked()
{
    qCInfo(lcDevMode) << "Device unlocked, resuming unblock";
    applyBlockedState(false);
    finishOperation(WaitForUnlock);
}
