#include "developermode.h"

#include "logging.h"
#include "system/publickeymanager.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace {
const QString AutoTestUnit = QStringLiteral("pravix-bridge.service");
// A flag that has not reached the settings file is tried again this often.
constexpr int StoreRetryMs = 60000;
// No key: storeUnstored() then tries every flag.
constexpr auto NoKey = Settings::Key(-1);

// The value of a flag that opens nothing: what a damaged entry reads as, and
// the way that a feature can go without developer mode.
bool safeValue(Settings::Key key)
{
    // Off for every feature. Blocked is safe: it masks every feature and
    // shuts remote access, and one privileged request unblocks. Read as
    // unblocked, a damaged entry would undo a device manager's block without
    // anyone asking.
    return key == Settings::ServiceBlockedKey;
}

// A feature whose on opens the device to someone: its off closes a door.
bool isDoor(Settings::Key key)
{
    return key == Settings::RemoteConnectionEnabledKey || key == Settings::UiAutoTestsEnabledKey;
}

QLatin1String text(bool value)
{
    return QLatin1String(value ? "true" : "false");
}
} // namespace

DeveloperMode::DeveloperMode(QObject *parent)
    : QObject(parent), m_settings(QSharedPointer<Settings>::create()),
      m_system(QSharedPointer<System>::create()),
      m_publicKeyManager(QSharedPointer<PublicKeyManager>::create())
{
    retryStoringEveryMinute();
    loadSettings();
}

DeveloperMode::DeveloperMode(QSharedPointer<System> system, QSharedPointer<Settings> settings,
                             QSharedPointer<PublicKeyManager> publicKeyManager)
    : QObject(nullptr), m_settings(std::move(settings)), m_system(std::move(system)),
      m_publicKeyManager(std::move(publicKeyManager)), m_validationEnabled(true), m_blocked(true)
{
    retryStoringEveryMinute();
}

void DeveloperMode::loadSettings()
{
    m_enabled = readFlag(Settings::EnabledKey);
    m_remoteConnectionEnabled = readFlag(Settings::RemoteConnectionEnabledKey);
    m_validationEnabled = readFlag(Settings::ValidationEnabledKey);
    m_silentInstallationEnabled = readFlag(Settings::SilentInstallationEnabledKey);
    m_homeDebugEnabled = readFlag(Settings::HomeDebugEnabledKey);
    m_autoTestUiEnabled = readFlag(Settings::UiAutoTestsEnabledKey);
    m_blocked = readFlag(Settings::ServiceBlockedKey);
    // Changes that a crash cut short: nothing is applied now, the next
    // request of each is carried out whatever its flag holds. Anything but a
    // clean "false" counts as under way, which at worst repeats a change.
    for (const Settings::Key key : {Settings::RemoteConnectionEnabledKey,
                                    Settings::UiAutoTestsEnabledKey, Settings::ServiceBlockedKey}) {
        // An untrusted file tells nothing; its flags are in doubt already.
        const QVariant record = m_settings->get(changeRecordKey(key));
        if (record.isValid() && !record.canConvert<Settings::Untrusted>() &&
            record.toString() != text(false))
            m_changesUnderWay.insert(key);
    }

    // First start with this settings file: hide the developer USB mode. The
    // outcome is not looked at; the step runs once per settings file. A
    // damaged or untrusted entry is no first start: the step would overwrite
    // the remembered USB modes, and the write would replace a file that only
    // its readers' trust is missing.
    const Reading initialized = readStoredFlag(Settings::InitializedKey);
    if (initialized == Reading::Damaged || initialized == Reading::Untrusted)
        warnDamaged(Settings::InitializedKey, true);
    if (initialized == Reading::Missing || initialized == Reading::False) {
        m_system->initializeUsbModes();
        m_settings->set(Settings::InitializedKey, true);
    }
}

void DeveloperMode::retryStoringEveryMinute()
{
    m_storeRetry->setInterval(StoreRetryMs);
    connect(m_storeRetry, &QTimer::timeout, this, [this] { storeUnstored(NoKey); });
}

// Releases the key manager, the system facade and the settings store, in that order.
DeveloperMode::~DeveloperMode() = default;

// The usual spellings of a boolean are taken as meant, whatever their case:
// true/false, 1/0, yes/no, on/off, as the store, other INI writers and shell
// tools write them.
DeveloperMode::Reading DeveloperMode::readStoredFlag(Settings::Key key)
{
    static const QStringList trueTexts{"true", "1", "yes", "on"};
    static const QStringList falseTexts{"false", "0", "no", "off"};
    const QVariant value = m_settings->get(key);
    if (!value.isValid())
        return Reading::Missing;
    if (value.canConvert<Settings::Untrusted>())
        return Reading::Untrusted;
    if (value.userType() == QMetaType::Bool)
        return value.toBool() ? Reading::True : Reading::False;
    if (value.userType() == QMetaType::QString) {
        const QString spelled = value.toString().toLower();
        if (trueTexts.contains(spelled))
            return Reading::True;
        if (falseTexts.contains(spelled))
            return Reading::False;
    }
    return Reading::Damaged;
}

// A missing value reads as false. Anything else that is no boolean is
// damage, as is every value of a file that others than root could have
// written: it reads as the value that opens nothing, named in a warning, and
// stays in the file until a request for its key stores a value of its own.
// A flag read as anything but a stored boolean may not say what the device
// has: an off of a door then acts on the device (see beginFeatureChange).
bool DeveloperMode::readFlag(Settings::Key key)
{
    const Reading reading = readStoredFlag(key);
    switch (reading) {
    case Reading::True:
        return true;
    case Reading::False:
        return false;
    case Reading::Missing:
        doubt(key, "its setting was missing");
        return false;
    case Reading::Damaged:
    case Reading::Untrusted:
        break;
    }
    const bool safe = safeValue(key);
    warnDamaged(key, safe);
    doubt(key, reading == Reading::Damaged ? "its setting was damaged"
                                           : "its settings file was not trusted");
    if (isDoor(key))
        m_doorsReadAsClosed.insert(key);
    if (reading == Reading::Untrusted)
        m_settingsUntrusted = true;
    return safe;
}

// A door whose flag was damaged or untrusted reads as closed, and closed it
// is made: what may stand open behind the flag (port 22, remote login, the
// bridge service and its preload file) is closed once the service is on the
// bus, without waiting for a request. A missing flag is a device's first
// start, where nothing was opened. Nothing is stored and no error is kept:
// the damaged value stays in the file until a request for its key, which
// acts on the device again, and a failed step is logged.
void DeveloperMode::closeDoorsReadAsClosed()
{
    const QSet<Settings::Key> doors = std::exchange(m_doorsReadAsClosed, {});
    if (doors.contains(Settings::RemoteConnectionEnabledKey)) {
        qCInfo(lcDevMode) << "Closing remote connection, whose setting could not be read";
        switchRemoteAccess(false, "starting");
    }
    if (doors.contains(Settings::UiAutoTestsEnabledKey)) {
        qCInfo(lcDevMode) << "Closing ui auto testing, whose setting could not be read";
        if (!m_system->setUnitEnabled(AutoTestUnit, false))
            qCWarning(lcDevMode) << "Failed to disable the ui auto testing service while starting";
        if (!m_system->setAutoTestPreload(false))
            qCWarning(lcDevMode)
                << "Failed to remove the ui auto testing preload file while starting";
    }
}

// Notes that the flag of a door may not say what the device has.
void DeveloperMode::doubt(Settings::Key key, const char *reason)
{
    if (isDoor(key))
        m_doubtfulFlags.insert(key, reason);
}

void DeveloperMode::warnDamaged(Settings::Key key, bool readAs)
{
    qCWarning(lcDevMode) << "Damaged setting" << qPrintable(Settings::keyName(key)) << "read as"
                         << text(readAs).data();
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
    return errorMessage(m_lastError);
}

// Logs the request and passes it through the gate. An admitted request
// first tries the settings file again for the flags that it missed, but its
// own, which the request stores itself. Refusals of one caller are logged in
// full once a second; RefusalLog counts the others.
bool DeveloperMode::admit(const QString &request, uint pid, Settings::Key key, bool value,
                          bool skipChecks)
{
    const ErrorCode code = skipChecks ? NoError : refusal(pid, key, value);
    if (code == NoError) {
        qCInfo(lcDevMode).noquote() << request;
        storeUnstored(key);
        return true;
    }
    m_lastError = code;
    if (!m_refusals->admit(pid))
        return false;
    qCInfo(lcDevMode).noquote() << request;
    switch (code) {
    case DeveloperModeAlreadyEnabled:
        qCWarning(lcDevMode) << "Developer mode enabled, further changes are prohibited";
        break;
    case ServiceBlocked:
        qCWarning(lcDevMode) << "Service blocked";
        break;
    case AccessDenied:
        qCWarning(lcDevMode) << "Access is not allowed for" << pid;
        logCaller(pid);
        break;
    default:
        qCWarning(lcDevMode) << "Developer mode disabled";
        break;
    }
    return false;
}

// Who a refused caller runs as: what the privilege check looked at.
void DeveloperMode::logCaller(uint pid)
{
    ProcessOwner owner;
    if (!m_system->processOwner(pid, &owner)) {
        qCWarning(lcDevMode) << "Caller" << pid
                             << "has no process: it ended, or its bus "
                                "credentials did not match it";
        return;
    }
    qCWarning(lcDevMode) << "Caller" << pid << "runs as uid" << owner.uid << "user" << owner.user
                         << "gid" << owner.gid << "group" << owner.group;
}

// The first check that refuses gives the error code. `value` is the
// requested one: enabling again passes the one-way rule while the enabled
// state has not reached the settings file. Closing a door (remote connection
// or UI auto testing off) asks for privilege only, so that a door can always
// be closed: a lost settings file reads as developer mode off, an untrusted
// one as blocked, while port 22 may still be open. Moving the debug trees
// back needs no developer mode either. Validation and silent installation
// close nothing: a blocked service reports validation on, so its off is the
// way that opens.
ErrorCode DeveloperMode::refusal(uint pid, Settings::Key key, bool value)
{
    static const QSet<Settings::Key> keysNeedingDeveloperMode{
        Settings::RemoteConnectionEnabledKey,   Settings::ValidationEnabledKey,
        Settings::SilentInstallationEnabledKey, Settings::HomeDebugEnabledKey,
        Settings::UiAutoTestsEnabledKey,
    };

    const bool closesDoor = !value && isDoor(key);
    if (key == Settings::EnabledKey && m_enabled &&
        !(value && m_unstoredKeys.contains(Settings::EnabledKey)))
        return DeveloperModeAlreadyEnabled;
    if (key != Settings::ServiceBlockedKey && m_blocked && !closesDoor)
        return ServiceBlocked;
    if (!m_system->isPrivilegedProcess(pid))
        return AccessDenied;
    const bool movesBack = key == Settings::HomeDebugEnabledKey && !value;
    if (keysNeedingDeveloperMode.contains(key) && !m_enabled && !closesDoor && !movesBack)
        return DeveloperModeDisabled;
    return NoError;
}

RequestResult DeveloperMode::setEnabled(bool enabled, uint pid, bool skipChecks)
{
    if (!admit(QStringLiteral("Trying to %1 developer mode")
                   .arg(QLatin1String(enabled ? "enable" : "disable")),
               pid, Settings::EnabledKey, enabled, skipChecks))
        return Failed;
    if (enabled == m_enabled)
        return alreadyInEffect(Settings::EnabledKey, enabled);
    // An installation already runs; its outcome is announced once.
    if (isOperationRunning(InstallPackages))
        return enabled ? Done : Pending;
    return startInstallation();
}

RequestResult DeveloperMode::setRemoteConnectionEnabled(bool enabled, uint pid, bool skipChecks)
{
    if (!admit(QStringLiteral("%1 remote connection")
                   .arg(QLatin1String(enabled ? "Allowing" : "Prohibiting")),
               pid, Settings::RemoteConnectionEnabledKey, enabled, skipChecks))
        return Failed;
    if (const auto settled = beginFeatureChange(Settings::RemoteConnectionEnabledKey, enabled))
        return *settled;
    if (!m_system->setRemoteConnectionsAllowed(enabled)) {
        qCWarning(lcDevMode) << "Failed to" << (enabled ? "allow" : "prohibit") << "remote login";
        m_lastError = RemoteConnectionChangeFailed;
        return failChange(Settings::RemoteConnectionEnabledKey, enabled);
    }
    // The firewall step stays as it is when remote login cannot follow.
    if (!m_system->setRemoteLoginEnabled(enabled)) {
        qCWarning(lcDevMode) << "Failed to" << (enabled ? "enable" : "disable")
                             << "remote login service";
        m_lastError = RemoteLoginChangeFailed;
        return failChange(Settings::RemoteConnectionEnabledKey, enabled);
    }
    return completeChange(Settings::RemoteConnectionEnabledKey, enabled, &m_remoteConnectionEnabled,
                          &DeveloperMode::remoteConnectionsAllowedChanged);
}

RequestResult DeveloperMode::setValidationEnabled(bool enabled, uint pid, bool skipChecks)
{
    if (!admit(QStringLiteral("%1 validation")
                   .arg(QLatin1String(enabled ? "Enabling" : "Prohibiting")),
               pid, Settings::ValidationEnabledKey, enabled, skipChecks))
        return Failed;
    return storeFlag(Settings::ValidationEnabledKey, enabled, &m_validationEnabled,
                     &DeveloperMode::validationEnabledChanged);
}

RequestResult DeveloperMode::setSilentInstallationEnabled(bool enabled, uint pid, bool skipChecks)
{
    if (!admit(QStringLiteral("%1 silent installation")
                   .arg(QLatin1String(enabled ? "Enabling" : "Disabling")),
               pid, Settings::SilentInstallationEnabledKey, enabled, skipChecks))
        return Failed;
    return storeFlag(Settings::SilentInstallationEnabledKey, enabled, &m_silentInstallationEnabled,
                     &DeveloperMode::silentInstallationEnabledChanged);
}

RequestResult DeveloperMode::setAutoTestUiEnabled(bool enabled, uint pid, bool skipChecks)
{
    if (!admit(QStringLiteral("%1 ui auto testing")
                   .arg(QLatin1String(enabled ? "Enabling" : "Disabling")),
               pid, Settings::UiAutoTestsEnabledKey, enabled, skipChecks))
        return Failed;
    if (const auto settled = beginFeatureChange(Settings::UiAutoTestsEnabledKey, enabled))
        return *settled;
    if (!m_system->setUnitEnabled(AutoTestUnit, enabled)) {
        m_lastError = AutoTestServiceChangeFailed;
        return failChange(Settings::UiAutoTestsEnabledKey, enabled);
    }
    if (!m_system->setAutoTestPreload(enabled)) {
        // Without the preload file the bridge service is of no use: switch it
        // back, unless it was off already.
        m_lastError = PreloadPermissionsFailed;
        if (enabled || m_autoTestUiEnabled) {
            const bool rolledBack = m_system->setUnitEnabled(AutoTestUnit, !enabled);
            qCDebug(lcDevMode) << "Auto test service rollback" << (rolledBack ? "done" : "failed");
        }
        return failChange(Settings::UiAutoTestsEnabledKey, enabled);
    }
    return completeChange(Settings::UiAutoTestsEnabledKey, enabled, &m_autoTestUiEnabled,
                          &DeveloperMode::autoTestUiEnabledChanged);
}

RequestResult DeveloperMode::setHomeDebugEnabled(bool enabled, bool force, uint pid,
                                                 bool skipChecks)
{
    if (!admit(
            QStringLiteral("%1 home debug").arg(QLatin1String(enabled ? "Enabling" : "Disabling")),
            pid, Settings::HomeDebugEnabledKey, enabled, skipChecks))
        return Failed;
    // The value in place asks for no move, unless a move that failed or was
    // killed left the trees half way: then this one finishes or undoes it.
    if (enabled == m_homeDebugEnabled && m_system->debugSymbolsLaidOut(enabled))
        return alreadyInEffect(Settings::HomeDebugEnabledKey, enabled);
    // One move at a time; the running one keeps the force flag it started with.
    if (isOperationRunning(MoveDebugSymbols)) {
        qCInfo(lcDevMode) << "Debug symbol move under way, request not carried out: the move "
                             "goes on"
                          << (m_movingHome ? "to home" : "back to root");
        return Done;
    }
    return startMove(enabled, force);
}

RequestResult DeveloperMode::setBlocked(bool blocked, uint pid, bool skipChecks)
{
    if (!admit(QStringLiteral("%1 developer mode service")
                   .arg(QLatin1String(blocked ? "Blocking" : "Unblocking")),
               pid, Settings::ServiceBlockedKey, blocked, skipChecks))
        return Failed;
    const bool underWay = m_changesUnderWay.contains(Settings::ServiceBlockedKey);
    if (blocked) {
        // Cancels a postponed unblock; the service simply stays blocked.
        if (isOperationRunning(WaitForUnlock))
            finishOperation(WaitForUnlock);
        if (m_blocked && !underWay)
            return alreadyInEffect(Settings::ServiceBlockedKey, true);
        return applyBlockedState(true) ? Done : Failed;
    }
    if (!m_blocked && !underWay)
        return alreadyInEffect(Settings::ServiceBlockedKey, false);
    if (isOperationRunning(WaitForUnlock))
        return Done;
    if (m_system->isDeviceUnlocked())
        return applyBlockedState(false) ? Done : Failed;
    qCInfo(lcDevMode) << "Delaying unblock until device is unlocked";
    return startOperation(WaitForUnlock, connect(m_system.data(), &System::deviceUnlocked, this,
                                                 &DeveloperMode::handleDeviceUnlocked));
}

// Announces what the getters report after the change and stores the state;
// false when the state did not reach the settings file. Remote access, when
// on, is switched inside a recorded change (see beginChange): an unblock
// stores itself before it opens anything, a block closes first and stores
// after, whatever happens to the file, which catches up with a repeated
// request. Signals go out only when the blocked state changes.
bool DeveloperMode::applyBlockedState(bool blocked)
{
    const bool changed = m_blocked != blocked;
    if (m_remoteConnectionEnabled && !beginChange(Settings::ServiceBlockedKey, !blocked))
        return false;
    if (!blocked && !store(Settings::ServiceBlockedKey, false))
        return false;
    if (m_remoteConnectionEnabled) {
        switchRemoteAccess(!blocked, blocked ? "blocking" : "unblocking");
        if (changed)
            emit remoteConnectionsAllowedChanged(!blocked);
    }
    if (changed) {
        if (!m_validationEnabled)
            emit validationEnabledChanged(blocked);
        if (m_silentInstallationEnabled)
            emit silentInstallationEnabledChanged(!blocked);
        if (m_autoTestUiEnabled)
            emit autoTestUiEnabledChanged(!blocked);
    }
    m_blocked = blocked;
    const bool stored = !blocked || storeOrKeep(Settings::ServiceBlockedKey, true);
    if (stored)
        endChange(Settings::ServiceBlockedKey);
    return stored;
}

// A failed firewall or remote login step does not stop the other, but is
// logged so that a port left open never goes unnoticed.
void DeveloperMode::switchRemoteAccess(bool open, const char *during)
{
    if (!m_system->setRemoteConnectionsAllowed(open))
        qCWarning(lcDevMode) << "Failed to" << (open ? "open" : "close")
                             << "remote connections while" << during;
    if (!m_system->setRemoteLoginEnabled(open))
        qCWarning(lcDevMode) << "Failed to" << (open ? "enable" : "disable") << "remote login while"
                             << during;
}

// A change that acts on the device is recorded in the settings file before
// its first step and the record cleared once its flag holds the outcome, so
// that a crash in between leaves the record: the next request for the
// feature, for either value, is then carried out even if the flag already
// holds that value. A change that can open something (remote access, the
// bridge service) also stores its flag as on before any step, so that the
// file never says off while something may be open; it is refused (false,
// with the error set) when the file cannot take the record. A closing change
// goes on without it, and its outcome sets the error.
bool DeveloperMode::beginChange(Settings::Key key, bool opens)
{
    const ErrorCode before = m_lastError;
    if (store(changeRecordKey(key), true)) {
        m_changesUnderWay.insert(key);
        return true;
    }
    if (opens)
        return false;
    m_lastError = before;
    return true;
}

void DeveloperMode::endChange(Settings::Key key)
{
    if (m_changesUnderWay.contains(key) && store(changeRecordKey(key), false))
        m_changesUnderWay.remove(key);
}

// A recorded change whose step failed keeps its record, so that the next
// request for the feature is carried out in either direction. An opening of
// what was off had its flag stored as on before it began: the flag reads off
// again, as in memory.
RequestResult DeveloperMode::failChange(Settings::Key key, bool enabled)
{
    const ErrorCode failure = m_lastError;
    if (!enabled)
        doubt(key, "an earlier off failed");
    else if (!flag(key))
        storeOrKeep(key, false);
    m_lastError = failure;
    return Failed;
}

Settings::Key DeveloperMode::changeRecordKey(Settings::Key key)
{
    switch (key) {
    case Settings::RemoteConnectionEnabledKey:
        return Settings::RemoteConnectionChangingKey;
    case Settings::UiAutoTestsEnabledKey:
        return Settings::AutoTestUiChangingKey;
    default:
        return Settings::ServiceBlockedChangingKey;
    }
}

// Writes a flag to the settings file; false, with the error set, when the
// value did not reach it.
bool DeveloperMode::store(Settings::Key key, bool value)
{
    if (!m_settings->set(key, value)) {
        m_lastError = SettingsWriteFailed;
        return false;
    }
    noteStored(key);
    return true;
}

// For a change that stays in effect although the file did not take it: the
// flag keeps it in memory, and the next request for the same value stores it.
bool DeveloperMode::storeOrKeep(Settings::Key key, bool value)
{
    if (store(key, value))
        return true;
    keepUnstored(key);
    return false;
}

// Tries the settings file again for the flags that it missed, but `except`,
// quietly: the request or the tick that tries keeps its own result and error.
void DeveloperMode::storeUnstored(Settings::Key except)
{
    const QSet<Settings::Key> unstored = m_unstoredKeys;
    for (Settings::Key key : unstored) {
        if (key != except && m_settings->set(key, flag(key)))
            noteStored(key);
    }
}

void DeveloperMode::keepUnstored(Settings::Key key)
{
    m_unstoredKeys.insert(key);
    if (holdsUnstoredChange() && !m_storeRetry->isActive())
        m_storeRetry->start();
}

void DeveloperMode::noteStored(Settings::Key key)
{
    m_doubtfulFlags.remove(key);
    if (!m_unstoredKeys.remove(key) || holdsUnstoredChange())
        return;
    m_storeRetry->stop();
    emit unstoredChangesStored();
}

bool DeveloperMode::holdsUnstoredChange() const
{
    return std::any_of(m_unstoredKeys.cbegin(), m_unstoredKeys.cend(),
                       [this](Settings::Key key) { return flag(key) == safeValue(key); });
}

// The value in memory of a flag of the settings file.
bool DeveloperMode::flag(Settings::Key key) const
{
    switch (key) {
    case Settings::EnabledKey:
        return m_enabled;
    case Settings::RemoteConnectionEnabledKey:
        return m_remoteConnectionEnabled;
    case Settings::ValidationEnabledKey:
        return m_validationEnabled;
    case Settings::SilentInstallationEnabledKey:
        return m_silentInstallationEnabled;
    case Settings::HomeDebugEnabledKey:
        return m_homeDebugEnabled;
    case Settings::ServiceBlockedKey:
        return m_blocked;
    case Settings::UiAutoTestsEnabledKey:
        return m_autoTestUiEnabled;
    case Settings::InitializedKey:
    case Settings::UsbDevModeKey:
    case Settings::UsbDevModeConfigKey:
    case Settings::RemoteConnectionChangingKey:
    case Settings::AutoTestUiChangingKey:
    case Settings::ServiceBlockedChangingKey:
        break;
    }
    return false;
}

// A flag whose change acts on nothing but the settings file: stored, then
// held and announced.
RequestResult DeveloperMode::storeFlag(Settings::Key key, bool enabled, bool *flag,
                                       void (DeveloperMode::*changed)(bool))
{
    if (enabled == *flag)
        return alreadyInEffect(key, enabled);
    if (!store(key, enabled))
        return Failed;
    *flag = enabled;
    emit(this->*changed)(enabled);
    return Done;
}

// The start of a change of a feature whose steps act on the device: the
// result when the request ends before any step, none when the steps are to
// run. A value in effect ends here, unless there is reason to doubt that the
// device has it: a crash cut its change short, or, for an off, the flag was
// missing, damaged or untrusted when read (a lost settings file reads as off
// while the firewall rule or the bridge may still be in place), or an
// earlier off failed, on the device or in the file. Where the flag says off
// already, there is no change to record; any other change is recorded, and
// an opening stores its flag as on, before the first step.
std::optional<RequestResult> DeveloperMode::beginFeatureChange(Settings::Key key, bool enabled)
{
    const bool underWay = m_changesUnderWay.contains(key);
    if (enabled && flag(key) && !underWay)
        return alreadyInEffect(key, enabled);
    if (!enabled && !flag(key)) {
        const char *reason = underWay ? "a change of it was cut short" : m_doubtfulFlags.value(key);
        if (!reason)
            return alreadyInEffect(key, enabled);
        qCInfo(lcDevMode) << "Closing although the setting reads off:" << reason;
        return std::nullopt;
    }
    if (!beginChange(key, enabled) || (enabled && !store(key, true)))
        return Failed;
    return std::nullopt;
}

// The end of a change begun by beginFeatureChange() whose steps all went
// through. A closing of what the flag said was closed records nothing new,
// but a flag that was missing or damaged is stored as off now, so that the
// next off in place calls nothing. A closing stays although the file may not
// take it; the file catches up with a repeated request. Only what the
// getters report is announced: a door closed while blocked was reported
// closed already.
RequestResult DeveloperMode::completeChange(Settings::Key key, bool enabled, bool *flag,
                                            void (DeveloperMode::*changed)(bool))
{
    if (!enabled && !*flag) {
        const RequestResult result = alreadyInEffect(key, enabled);
        if (result == Done) {
            endChange(key);
            if (m_doubtfulFlags.remove(key) && !m_settingsUntrusted)
                m_settings->set(key, false);
        }
        return result;
    }
    const bool differs = *flag != enabled && !(m_blocked && !enabled);
    *flag = enabled;
    const bool stored = enabled || storeOrKeep(key, false);
    if (stored)
        endChange(key);
    else
        doubt(key, "an earlier off failed");
    if (differs)
        emit(this->*changed)(enabled);
    return stored ? Done : Failed;
}

// The requested value is in place: nothing is called or emitted, but a value
// that has not reached the settings file yet is stored now.
RequestResult DeveloperMode::alreadyInEffect(Settings::Key key, bool value)
{
    if (!m_unstoredKeys.contains(key) || store(key, value))
        return Done;
    return Failed;
}

bool DeveloperMode::isMovingDebugSymbols() const
{
    return isOperationRunning(MoveDebugSymbols);
}

bool DeveloperMode::hasRunningOperations() const
{
    return !m_runningOperations.isEmpty();
}

bool DeveloperMode::isOperationRunning(OperationType type) const
{
    return std::any_of(m_runningOperations.cbegin(), m_runningOperations.cend(),
                       [type](const RunningOperation &running) { return running.type == type; });
}

// Trusts the package signing keys, then installs; the outcome comes through
// developerModePackageInstalled(). No package is touched when the keys cannot
// be trusted.
RequestResult DeveloperMode::startInstallation()
{
    if (!m_publicKeyManager->trustPublicKeys()) {
        m_lastError = PublicKeysTrustFailed;
        emit developerModeEnabledChanged(false);
        return Failed;
    }
    const QMetaObject::Connection outcome =
        connect(m_system.data(), &System::developerModePackageInstalled, this,
                &DeveloperMode::handlePackageInstalled);
    m_system->installDeveloperModePackages();
    return startOperation(InstallPackages, outcome);
}

// Moves the debug trees home (`toHome`) or back; the outcome comes through
// debugSymbolsMoved() and is applied for that target.
RequestResult DeveloperMode::startMove(bool toHome, bool force)
{
    const QMetaObject::Connection outcome = connect(
        m_system.data(), &System::debugSymbolsMoved, this,
        [this, toHome](System::DebugMoveResult state) { handleDebugSymbolsMoved(state, toHome); });
    m_movingHome = toHome;
    m_system->moveDebugSymbols(toHome, force);
    return startOperation(MoveDebugSymbols, outcome);
}

// Records a started operation. Its outcome arrives later, from the event
// loop, through `outcome`, which finishOperation() cuts.
RequestResult DeveloperMode::startOperation(OperationType type,
                                            const QMetaObject::Connection &outcome)
{
    m_runningOperations.append({type, outcome});
    return Pending;
}

void DeveloperMode::finishOperation(OperationType type)
{
    if (m_runningOperations.isEmpty())
        qCWarning(lcDevMode) << "Request to finish operation while non running";

    for (auto running = m_runningOperations.begin(); running != m_runningOperations.end();) {
        if (running->type == type) {
            disconnect(running->outcome);
            running = m_runningOperations.erase(running);
        } else {
            ++running;
        }
    }
    if (m_runningOperations.isEmpty())
        emit operationsFinished();
}

void DeveloperMode::handlePackageInstalled(bool installed)
{
    if (installed) {
        m_enabled = true;
        storeOrKeep(Settings::EnabledKey, true);
    } else {
        m_lastError = PackageInstallationFailed;
    }
    emit developerModeEnabledChanged(installed);
    finishOperation(InstallPackages);
}

void DeveloperMode::handleDebugSymbolsMoved(System::DebugMoveResult state, bool toHome)
{
    switch (state) {
    case System::DebugMoveSucceeded:
        m_lastError = NoError;
        m_homeDebugEnabled = toHome;
        storeOrKeep(Settings::HomeDebugEnabledKey, m_homeDebugEnabled);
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
    emit debugSymbolsMoveFinished();
}

void DeveloperMode::handleDeviceUnlocked()
{
    qCInfo(lcDevMode) << "Device unlocked, resuming unblock";
    applyBlockedState(false);
    finishOperation(WaitForUnlock);
}
