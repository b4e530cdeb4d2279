#include "developermode.h"

#include "logging.h"
#include "system/publickeymanager.h"

#include <QSet>

#include <algorithm>
#include <iterator>
#include <utility>

namespace {
const QString AutoTestUnit = QStringLiteral("pravix-bridge.service");
// A flag that has not reached the settings file is tried again this often.
constexpr int StoreRetryMs = 60000;

QLatin1String text(bool value)
{
    return QLatin1String(value ? "true" : "false");
}
} // namespace

// The value that opens nothing is off for every feature but the blocked
// state. Blocked is safe: it masks every feature and shuts remote
// connection, and one privileged request unblocks. Read as unblocked, a
// damaged entry would undo a device manager's block without anyone asking.
const DeveloperMode::Feature DeveloperMode::Features[] = {
    {
        Settings::EnabledKey,
        std::nullopt,
        DeveloperModeNeed::Never,
        /*door=*/false,
        /*safeValue=*/false,
        "Trying to enable developer mode",
        "Trying to disable developer mode",
        &DeveloperMode::m_enabled,
        &DeveloperMode::developerModeEnabledChanged,
    },
    {
        Settings::RemoteConnectionEnabledKey,
        Settings::RemoteConnectionChangingKey,
        DeveloperModeNeed::ToSwitchOn,
        /*door=*/true,
        /*safeValue=*/false,
        "Allowing remote connection",
        "Prohibiting remote connection",
        &DeveloperMode::m_remoteConnectionEnabled,
        &DeveloperMode::remoteConnectionsAllowedChanged,
    },
    {
        Settings::ValidationEnabledKey,
        std::nullopt,
        DeveloperModeNeed::EitherWay,
        /*door=*/false,
        /*safeValue=*/false,
        "Enabling validation",
        "Prohibiting validation",
        &DeveloperMode::m_validationEnabled,
        &DeveloperMode::validationEnabledChanged,
    },
    {
        Settings::SilentInstallationEnabledKey,
        std::nullopt,
        DeveloperModeNeed::EitherWay,
        /*door=*/false,
        /*safeValue=*/false,
        "Enabling silent installation",
        "Disabling silent installation",
        &DeveloperMode::m_silentInstallationEnabled,
        &DeveloperMode::silentInstallationEnabledChanged,
    },
    {
        Settings::HomeDebugEnabledKey,
        std::nullopt,
        DeveloperModeNeed::ToSwitchOn,
        /*door=*/false,
        /*safeValue=*/false,
        "Enabling home debug",
        "Disabling home debug",
        &DeveloperMode::m_homeDebugEnabled,
        &DeveloperMode::homeDebugEnabledChanged,
    },
    {
        Settings::UiAutoTestsEnabledKey,
        Settings::AutoTestUiChangingKey,
        DeveloperModeNeed::ToSwitchOn,
        /*door=*/true,
        /*safeValue=*/false,
        "Enabling ui auto testing",
        "Disabling ui auto testing",
        &DeveloperMode::m_autoTestUiEnabled,
        &DeveloperMode::autoTestUiEnabledChanged,
    },
    {
        Settings::ServiceBlockedKey,
        Settings::ServiceBlockedChangingKey,
        DeveloperModeNeed::Never,
        /*door=*/false,
        /*safeValue=*/true,
        "Blocking developer mode service",
        "Unblocking developer mode service",
        &DeveloperMode::m_blocked,
        nullptr,
    },
};

const DeveloperMode::Feature &DeveloperMode::featureOf(Settings::Key key)
{
    return *std::find_if(std::cbegin(Features), std::cend(Features),
                         [key](const Feature &feature) { return feature.key == key; });
}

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
    for (const Feature &feature : Features)
        this->*feature.flag = readFlag(feature);
    // Changes that a crash cut short: nothing is applied now, the next
    // request of each is carried out whatever its flag holds. Anything but a
    // clean "false" counts as under way, which at worst repeats a change.
    for (const Feature &feature : Features) {
        if (!feature.changeRecord)
            continue;
        // An untrusted file tells nothing; its flags are in doubt already.
        const QVariant record = m_settings->get(*feature.changeRecord);
        if (record.isValid() && !record.canConvert<Settings::Untrusted>() &&
            record.toString() != text(false))
            m_changesUnderWay.insert(&feature);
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
    connect(m_storeRetry, &QTimer::timeout, this, [this] { storeUnstored(nullptr); });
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
bool DeveloperMode::readFlag(const Feature &feature)
{
    const Reading reading = readStoredFlag(feature.key);
    switch (reading) {
    case Reading::True:
        return true;
    case Reading::False:
        return false;
    case Reading::Missing:
        doubt(feature, "its setting was missing");
        return false;
    case Reading::Damaged:
    case Reading::Untrusted:
        break;
    }
    warnDamaged(feature.key, feature.safeValue);
    doubt(feature, reading == Reading::Damaged ? "its setting was damaged"
                                               : "its settings file was not trusted");
    if (feature.door)
        m_doorsReadAsClosed.insert(&feature);
    if (reading == Reading::Untrusted)
        m_settingsUntrusted = true;
    return feature.safeValue;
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
    const QSet<const Feature *> doors = std::exchange(m_doorsReadAsClosed, {});
    if (doors.contains(&featureOf(Settings::RemoteConnectionEnabledKey))) {
        qCInfo(lcDevMode) << "Closing remote connection, whose setting could not be read";
        switchRemoteConnection(false, "starting");
    }
    if (doors.contains(&featureOf(Settings::UiAutoTestsEnabledKey))) {
        qCInfo(lcDevMode) << "Closing ui auto testing, whose setting could not be read";
        if (!m_system->setUnitEnabled(AutoTestUnit, false))
            qCWarning(lcDevMode) << "Failed to disable the ui auto testing service while starting";
        if (!m_system->setAutoTestPreload(false))
            qCWarning(lcDevMode)
                << "Failed to remove the ui auto testing preload file while starting";
    }
}

// Notes that the flag of a door may not say what the device has.
void DeveloperMode::doubt(const Feature &feature, const char *reason)
{
    if (feature.door)
        m_doubtfulFlags.insert(&feature, reason);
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

// Every request ends here, and so does a postponed unblock: the error, if
// any, is what LastError reports until the next failure. The handlers of the
// other operations' outcomes set it where they apply them.
RequestResult DeveloperMode::conclude(Outcome outcome)
{
    if (outcome.error != NoError)
        m_lastError = outcome.error;
    return outcome.result;
}

RequestResult DeveloperMode::fail(ErrorCode error)
{
    return conclude({Failed, error});
}

// Logs the request and passes it through the gate: NoError when it is
// admitted, else the refusal. An admitted request first tries the settings
// file again for the flags that it missed, but its own, which the request
// stores itself. Refusals of one caller are logged in full once a second;
// RefusalLog counts the others.
ErrorCode DeveloperMode::admit(const Feature &feature, uint pid, bool value, bool skipChecks)
{
    const char *request = value ? feature.requestOnLog : feature.requestOffLog;
    const ErrorCode refused = skipChecks ? NoError : refusal(pid, feature, value);
    if (refused == NoError) {
        qCInfo(lcDevMode) << request;
        storeUnstored(&feature);
        return NoError;
    }
    if (!m_refusals->admit(pid))
        return refused;
    qCInfo(lcDevMode) << request;
    switch (refused) {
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
    return refused;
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
ErrorCode DeveloperMode::refusal(uint pid, const Feature &feature, bool value)
{
    const bool closesDoor = !value && feature.door;
    if (feature.key == Settings::EnabledKey && m_enabled &&
        !(value && m_unstored.contains(&feature)))
        return DeveloperModeAlreadyEnabled;
    if (feature.key != Settings::ServiceBlockedKey && m_blocked && !closesDoor)
        return ServiceBlocked;
    if (!m_system->isPrivilegedProcess(pid))
        return AccessDenied;
    const bool needsDeveloperMode =
        feature.needsDeveloperMode == DeveloperModeNeed::EitherWay ||
        (feature.needsDeveloperMode == DeveloperModeNeed::ToSwitchOn && value);
    if (needsDeveloperMode && !m_enabled)
        return DeveloperModeDisabled;
    return NoError;
}

RequestResult DeveloperMode::setEnabled(bool enabled, uint pid, bool skipChecks)
{
    const Feature &developerMode = featureOf(Settings::EnabledKey);
    if (const ErrorCode refused = admit(developerMode, pid, enabled, skipChecks);
        refused != NoError)
        return fail(refused);
    if (enabled == m_enabled)
        return conclude(alreadyInEffect(developerMode, enabled));
    // An installation already runs; its outcome is announced once.
    if (isOperationRunning(InstallPackages))
        return enabled ? Done : Pending;
    if (const ErrorCode untrusted = startInstallation(); untrusted != NoError)
        return fail(untrusted);
    return Pending;
}

RequestResult DeveloperMode::setRemoteConnectionEnabled(bool enabled, uint pid, bool skipChecks)
{
    const Feature &remoteConnection = featureOf(Settings::RemoteConnectionEnabledKey);
    if (const ErrorCode refused = admit(remoteConnection, pid, enabled, skipChecks);
        refused != NoError)
        return fail(refused);
    if (const std::optional<Outcome> settled = beginFeatureChange(remoteConnection, enabled))
        return conclude(*settled);
    if (!m_system->setRemoteConnectionsAllowed(enabled)) {
        qCWarning(lcDevMode) << "Failed to" << (enabled ? "allow" : "prohibit") << "remote login";
        failChange(remoteConnection, enabled);
        return fail(RemoteConnectionChangeFailed);
    }
    // The firewall step stays as it is when remote login cannot follow.
    if (!m_system->setRemoteLoginEnabled(enabled)) {
        qCWarning(lcDevMode) << "Failed to" << (enabled ? "enable" : "disable")
                             << "remote login service";
        failChange(remoteConnection, enabled);
        return fail(RemoteLoginChangeFailed);
    }
    return conclude(completeChange(remoteConnection, enabled));
}

RequestResult DeveloperMode::setValidationEnabled(bool enabled, uint pid, bool skipChecks)
{
    return switchStoredFlag(featureOf(Settings::ValidationEnabledKey), enabled, pid, skipChecks);
}

RequestResult DeveloperMode::setSilentInstallationEnabled(bool enabled, uint pid, bool skipChecks)
{
    return switchStoredFlag(featureOf(Settings::SilentInstallationEnabledKey), enabled, pid,
                            skipChecks);
}

// A feature whose change acts on nothing but the settings file: stored, then
// held and announced.
RequestResult DeveloperMode::switchStoredFlag(const Feature &feature, bool enabled, uint pid,
                                              bool skipChecks)
{
    if (const ErrorCode refused = admit(feature, pid, enabled, skipChecks); refused != NoError)
        return fail(refused);
    bool &flag = this->*feature.flag;
    if (enabled == flag)
        return conclude(alreadyInEffect(feature, enabled));
    if (const ErrorCode unstored = store(feature, enabled); unstored != NoError)
        return fail(unstored);
    flag = enabled;
    emit(this->*feature.changed)(enabled);
    return Done;
}

RequestResult DeveloperMode::setAutoTestUiEnabled(bool enabled, uint pid, bool skipChecks)
{
    const Feature &autoTestUi = featureOf(Settings::UiAutoTestsEnabledKey);
    if (const ErrorCode refused = admit(autoTestUi, pid, enabled, skipChecks); refused != NoError)
        return fail(refused);
    if (const std::optional<Outcome> settled = beginFeatureChange(autoTestUi, enabled))
        return conclude(*settled);
    if (!m_system->setUnitEnabled(AutoTestUnit, enabled)) {
        failChange(autoTestUi, enabled);
        return fail(AutoTestServiceChangeFailed);
    }
    if (!m_system->setAutoTestPreload(enabled)) {
        // Without the preload file the bridge service is of no use: switch it
        // back, unless it was off already.
        if (enabled || m_autoTestUiEnabled) {
            const bool rolledBack = m_system->setUnitEnabled(AutoTestUnit, !enabled);
            qCDebug(lcDevMode) << "Auto test service rollback" << (rolledBack ? "done" : "failed");
        }
        failChange(autoTestUi, enabled);
        return fail(PreloadPermissionsFailed);
    }
    return conclude(completeChange(autoTestUi, enabled));
}

RequestResult DeveloperMode::setHomeDebugEnabled(bool enabled, bool force, uint pid,
                                                 bool skipChecks)
{
    const Feature &homeDebug = featureOf(Settings::HomeDebugEnabledKey);
    if (const ErrorCode refused = admit(homeDebug, pid, enabled, skipChecks); refused != NoError)
        return fail(refused);
    // The value in place asks for no move, unless a move that failed or was
    // killed left the trees half way: then this one finishes or undoes it.
    if (enabled == m_homeDebugEnabled && m_system->debugSymbolsLaidOut(enabled))
        return conclude(alreadyInEffect(homeDebug, enabled));
    // One move at a time; the running one keeps the force flag it started with.
    if (isOperationRunning(MoveDebugSymbols)) {
        qCInfo(lcDevMode) << "Debug symbol move under way, request not carried out: the move "
                             "goes on"
                          << (m_movingHome ? "to home" : "back to root");
        return Done;
    }
    startMove(enabled, force);
    return Pending;
}

RequestResult DeveloperMode::setBlocked(bool blocked, uint pid, bool skipChecks)
{
    const Feature &serviceBlocked = featureOf(Settings::ServiceBlockedKey);
    if (const ErrorCode refused = admit(serviceBlocked, pid, blocked, skipChecks);
        refused != NoError)
        return fail(refused);
    const bool underWay = m_changesUnderWay.contains(&serviceBlocked);
    if (blocked) {
        // Cancels a postponed unblock; the service simply stays blocked.
        if (isOperationRunning(WaitForUnlock))
            finishOperation(WaitForUnlock);
        if (m_blocked && !underWay)
            return conclude(alreadyInEffect(serviceBlocked, true));
        return conclude(applyBlockedState(true));
    }
    if (!m_blocked && !underWay)
        return conclude(alreadyInEffect(serviceBlocked, false));
    if (isOperationRunning(WaitForUnlock))
        return Done;
    if (m_system->isDeviceUnlocked())
        return conclude(applyBlockedState(false));
    qCInfo(lcDevMode) << "Delaying unblock until device is unlocked";
    startOperation(WaitForUnlock, connect(m_system.data(), &System::deviceUnlocked, this,
                                          &DeveloperMode::handleDeviceUnlocked));
    return Pending;
}

// Announces what the getters report after the change and stores the state;
// Failed when the state did not reach the settings file. Remote connection,
// when on, is switched inside a recorded change (see beginChange): an
// unblock stores itself before it opens anything, a block closes first and
// stores after, whatever happens to the file, which catches up with a
// repeated request. Signals go out only when the blocked state changes.
DeveloperMode::Outcome DeveloperMode::applyBlockedState(bool blocked)
{
    const Feature &serviceBlocked = featureOf(Settings::ServiceBlockedKey);
    const bool changed = m_blocked != blocked;
    ErrorCode error = m_remoteConnectionEnabled ? beginChange(serviceBlocked, !blocked) : NoError;
    if (error == NoError && !blocked)
        error = store(serviceBlocked, false);
    if (error != NoError)
        return {Failed, error};
    if (m_remoteConnectionEnabled) {
        switchRemoteConnection(!blocked, blocked ? "blocking" : "unblocking");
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
    if (blocked)
        error = storeOrKeep(serviceBlocked, true);
    if (error != NoError)
        return {Failed, error};
    return {Done, endChange(serviceBlocked)};
}

// A failed firewall or remote login step does not stop the other, but is
// logged so that a port left open never goes unnoticed.
void DeveloperMode::switchRemoteConnection(bool open, const char *during)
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
// holds that value. A change that can open something (remote connection, the
// bridge service) also stores its flag as on before any step, so that the
// file never says off while something may be open; it is refused
// (SettingsWriteFailed) when the file cannot take the record. A closing
// change goes on without it, and its outcome tells whether the file took it.
ErrorCode DeveloperMode::beginChange(const Feature &feature, bool opens)
{
    if (m_settings->set(*feature.changeRecord, true)) {
        m_changesUnderWay.insert(&feature);
        return NoError;
    }
    return opens ? SettingsWriteFailed : NoError;
}

// SettingsWriteFailed when the record stays set: the change itself is in
// effect, and the next request for the feature is carried out again.
ErrorCode DeveloperMode::endChange(const Feature &feature)
{
    if (!m_changesUnderWay.contains(&feature))
        return NoError;
    if (!m_settings->set(*feature.changeRecord, false))
        return SettingsWriteFailed;
    m_changesUnderWay.remove(&feature);
    return NoError;
}

// A recorded change whose step failed keeps its record, so that the next
// request for the feature is carried out in either direction. An opening of
// what was off had its flag stored as on before it began: the flag reads off
// again, as in memory. The request reports the step that failed, not this
// write.
void DeveloperMode::failChange(const Feature &feature, bool enabled)
{
    if (!enabled)
        doubt(feature, "an earlier off failed");
    else if (!(this->*feature.flag))
        storeOrKeep(feature, false);
}

// Writes a flag to the settings file: SettingsWriteFailed when the value did
// not reach it.
ErrorCode DeveloperMode::store(const Feature &feature, bool value)
{
    if (!m_settings->set(feature.key, value))
        return SettingsWriteFailed;
    noteStored(feature);
    return NoError;
}

// For a change that stays in effect although the file did not take it: the
// flag keeps it in memory, and the next request for the same value stores it.
ErrorCode DeveloperMode::storeOrKeep(const Feature &feature, bool value)
{
    const ErrorCode unstored = store(feature, value);
    if (unstored != NoError)
        keepUnstored(feature);
    return unstored;
}

// Tries the settings file again for the flags that it missed, but `except`,
// quietly: the request or the tick that tries keeps its own result and error.
void DeveloperMode::storeUnstored(const Feature *except)
{
    for (const Feature &feature : Features) {
        if (&feature != except && m_unstored.contains(&feature) &&
            m_settings->set(feature.key, this->*feature.flag))
            noteStored(feature);
    }
}

void DeveloperMode::keepUnstored(const Feature &feature)
{
    m_unstored.insert(&feature);
    if (holdsUnstoredChange() && !m_storeRetry->isActive())
        m_storeRetry->start();
}

void DeveloperMode::noteStored(const Feature &feature)
{
    m_doubtfulFlags.remove(&feature);
    if (!m_unstored.remove(&feature) || holdsUnstoredChange())
        return;
    m_storeRetry->stop();
    emit unstoredChangesStored();
}

bool DeveloperMode::holdsUnstoredChange() const
{
    return std::any_of(m_unstored.cbegin(), m_unstored.cend(), [this](const Feature *feature) {
        return this->*feature->flag == feature->safeValue;
    });
}

// The start of a change of a feature whose steps act on the device: the
// outcome when the request ends before any step, none when the steps are to
// run. A value in effect ends here, unless there is reason to doubt that the
// device has it: a crash cut its change short, or, for an off, the flag was
// missing, damaged or untrusted when read (a lost settings file reads as off
// while the firewall rule or the bridge may still be in place), or an
// earlier off failed, on the device or in the file. Where the flag says off
// already, there is no change to record; any other change is recorded, and
// an opening stores its flag as on, before the first step.
std::optional<DeveloperMode::Outcome> DeveloperMode::beginFeatureChange(const Feature &feature,
                                                                        bool enabled)
{
    const bool underWay = m_changesUnderWay.contains(&feature);
    const bool flag = this->*feature.flag;
    if (enabled && flag && !underWay)
        return alreadyInEffect(feature, enabled);
    if (!enabled && !flag) {
        const char *reason =
            underWay ? "a change of it was cut short" : m_doubtfulFlags.value(&feature);
        if (!reason)
            return alreadyInEffect(feature, enabled);
        qCInfo(lcDevMode) << "Closing although the setting reads off:" << reason;
        return std::nullopt;
    }
    ErrorCode error = beginChange(feature, enabled);
    if (error == NoError && enabled)
        error = store(feature, true);
    if (error != NoError)
        return Outcome{Failed, error};
    return std::nullopt;
}

// The end of a change begun by beginFeatureChange() whose steps all went
// through. A closing of what the flag said was closed records nothing new,
// but a flag that was missing or damaged is stored as off now, so that the
// next off in place calls nothing. A closing stays although the file may not
// take it; the file catches up with a repeated request. Only what the
// getters report is announced: a door closed while blocked was reported
// closed already.
DeveloperMode::Outcome DeveloperMode::completeChange(const Feature &feature, bool enabled)
{
    bool &flag = this->*feature.flag;
    if (!enabled && !flag) {
        const Outcome inEffect = alreadyInEffect(feature, enabled);
        if (inEffect.result != Done)
            return inEffect;
        const ErrorCode unrecorded = endChange(feature);
        if (m_doubtfulFlags.remove(&feature) && !m_settingsUntrusted)
            m_settings->set(feature.key, false);
        return {Done, unrecorded};
    }
    const bool differs = flag != enabled && !(m_blocked && !enabled);
    flag = enabled;
    const ErrorCode unstored = enabled ? NoError : storeOrKeep(feature, false);
    const ErrorCode unrecorded = unstored == NoError ? endChange(feature) : NoError;
    if (unstored != NoError)
        doubt(feature, "an earlier off failed");
    if (differs)
        emit(this->*feature.changed)(enabled);
    if (unstored != NoError)
        return {Failed, unstored};
    return {Done, unrecorded};
}

// The requested value is in place: nothing is called or emitted, but a value
// that has not reached the settings file yet is stored now.
DeveloperMode::Outcome DeveloperMode::alreadyInEffect(const Feature &feature, bool value)
{
    if (!m_unstored.contains(&feature))
        return {Done, NoError};
    const ErrorCode unstored = store(feature, value);
    return {unstored == NoError ? Done : Failed, unstored};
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
// be trusted: PublicKeysTrustFailed, announced as enabling that failed.
ErrorCode DeveloperMode::startInstallation()
{
    if (!m_publicKeyManager->trustPublicKeys()) {
        emit developerModeEnabledChanged(false);
        return PublicKeysTrustFailed;
    }
    const QMetaObject::Connection outcome =
        connect(m_system.data(), &System::developerModePackageInstalled, this,
                &DeveloperMode::handlePackageInstalled);
    m_system->installDeveloperModePackages();
    startOperation(InstallPackages, outcome);
    return NoError;
}

// Moves the debug trees home (`toHome`) or back; the outcome comes through
// debugSymbolsMoved() and is applied for that target.
void DeveloperMode::startMove(bool toHome, bool force)
{
    const QMetaObject::Connection outcome = connect(
        m_system.data(), &System::debugSymbolsMoved, this,
        [this, toHome](System::DebugMoveResult state) { handleDebugSymbolsMoved(state, toHome); });
    m_movingHome = toHome;
    m_system->moveDebugSymbols(toHome, force);
    startOperation(MoveDebugSymbols, outcome);
}

// Records a started operation. Its outcome arrives later, from the event
// loop, through `outcome`, which finishOperation() cuts.
void DeveloperMode::startOperation(OperationType type, const QMetaObject::Connection &outcome)
{
    m_runningOperations.append({type, outcome});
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
        if (const ErrorCode unstored = storeOrKeep(featureOf(Settings::EnabledKey), true);
            unstored != NoError)
            m_lastError = unstored;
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
        m_homeDebugEnabled = toHome;
        // A move that went through clears the last failure, unless its
        // outcome did not reach the settings file.
        m_lastError = storeOrKeep(featureOf(Settings::HomeDebugEnabledKey), m_homeDebugEnabled);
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
    // The postponed unblock ends here: its error, if any, is kept.
    conclude(applyBlockedState(false));
    finishOperation(WaitForUnlock);
}
