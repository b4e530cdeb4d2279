#pragma once

#include "controller/refusallog.h"
#include "errorcodes.h"
#include "settings/settings.h"
#include "system/system.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QTimer>

#include <optional>

class PublicKeyManager;

// Result of every change request.
enum RequestResult {
    Done = 0,    // applied, or nothing had to change
    Pending = 1, // an asynchronous operation runs; its outcome comes through a signal
    Failed = 2,  // refused or failed; the error code tells why
};

// Kinds of work that outlast the request that starts them.
enum OperationType {
    InstallPackages = 1,
    WaitForUnlock = 2,
    MoveDebugSymbols = 3,
};

// Owns the state of every developer feature and decides every change request.
class DeveloperMode : public QObject
{
    Q_OBJECT

public:
    // The daemon's own: makes its collaborators and loads the settings.
    explicit DeveloperMode(QObject *parent);
    // Takes ready-made collaborators; reads no settings and skips the
    // first-run step, starting blocked with validation on until
    // loadSettings() is called.
    DeveloperMode(QSharedPointer<System> system, QSharedPointer<Settings> settings,
                  QSharedPointer<PublicKeyManager> publicKeyManager);
    ~DeveloperMode() override;

    // Reads the flags, and the changes that a crash cut short, from the
    // settings store; on the store's first start it hides the developer USB
    // mode. This is where the daemon's constructor leaves a device. Called
    // once, right after construction; nothing else is applied to the device.
    void loadSettings();
    // Closes on the device each door whose flag loadSettings() read damaged
    // or untrusted, as closed; called once the service is on the bus.
    void closeDoorsReadAsClosed();

    bool isEnabled() const;
    bool isRemoteConnectionEnabled() const;
    bool isValidationEnabled() const;
    bool isSilentInstallationEnabled() const;
    bool isHomeDebugEnabled() const;
    bool isAutoTestUiEnabled() const;
    int lastError() const;
    QString lastErrorMessage() const;
    bool isMovingDebugSymbols() const;
    bool hasRunningOperations() const;
    // True while a change that closes something (a block, remote connection
    // or UI auto testing off) is in effect but not in the settings file: the process must not end
    // before it is, or the next one would read the old value. The controller tries the file again
    // on each admitted request and once a minute.
    bool holdsUnstoredChange() const;

    RequestResult setEnabled(bool enabled, uint pid, bool skipChecks);
    RequestResult setRemoteConnectionEnabled(bool enabled, uint pid, bool skipChecks);
    RequestResult setValidationEnabled(bool enabled, uint pid, bool skipChecks);
    RequestResult setSilentInstallationEnabled(bool enabled, uint pid, bool skipChecks);
    RequestResult setAutoTestUiEnabled(bool enabled, uint pid, bool skipChecks);
    RequestResult setHomeDebugEnabled(bool enabled, bool force, uint pid, bool skipChecks);
    RequestResult setBlocked(bool blocked, uint pid, bool skipChecks);

signals:
    void operationsFinished();
    void developerModeEnabledChanged(bool newState);
    void remoteConnectionsAllowedChanged(bool newState);
    void validationEnabledChanged(bool newState);
    void silentInstallationEnabledChanged(bool newState);
    void homeDebugEnabledChanged(bool newState);
    void autoTestUiEnabledChanged(bool newState);
    // A debug-symbol move has ended and its outcome is stored.
    void debugSymbolsMoveFinished();
    // holdsUnstoredChange() has become false.
    void unstoredChangesStored();

private:
    // When the gate asks a feature's requests for developer mode.
    enum class DeveloperModeNeed {
        Never,
        ToSwitchOn, // its off closes something, or moves the debug trees back
        EitherWay,
    };
    // A feature's facts: what its requests gate, log, store, record and
    // announce, and the flag that holds it.
    struct Feature
    {
        Settings::Key key{}; // its flag in the settings file, and the gate's key
        // Set in the settings file while a change of it acts on the device.
        std::optional<Settings::Key> changeRecord;
        DeveloperModeNeed needsDeveloperMode{};
        bool door = false;      // its on opens the device to someone: its off closes a door
        bool safeValue = false; // the value that opens nothing
        const char *requestOnLog = nullptr;  // logged for a request to switch it on
        const char *requestOffLog = nullptr; // and for one to switch it off
        bool DeveloperMode::*flag = nullptr;
        void (DeveloperMode::*changed)(bool newState) = nullptr; // nullptr: nothing announces it
    };
    // In the order that loadSettings() reads them.
    static const Feature Features[];
    // The feature whose flag is `key`, one of the seven above.
    static const Feature &featureOf(Settings::Key key);

    // How a request ends: its result, and what went wrong, which LastError
    // reports from then on (NoError: nothing). A change that stays in effect
    // although the settings file missed part of it is Done with that error.
    struct Outcome
    {
        RequestResult result;
        ErrorCode error;
    };
    RequestResult conclude(Outcome outcome);
    RequestResult fail(ErrorCode error);

    ErrorCode admit(const Feature &feature, uint pid, bool value, bool skipChecks);
    ErrorCode refusal(uint pid, const Feature &feature, bool value);
    void logCaller(uint pid);
    void retryStoringEveryMinute();
    void storeUnstored(const Feature *except);
    void keepUnstored(const Feature &feature);
    void noteStored(const Feature &feature);
    ErrorCode store(const Feature &feature, bool value);
    ErrorCode storeOrKeep(const Feature &feature, bool value);
    Outcome alreadyInEffect(const Feature &feature, bool value);
    RequestResult switchStoredFlag(const Feature &feature, bool enabled, uint pid, bool skipChecks);
    std::optional<Outcome> beginFeatureChange(const Feature &feature, bool enabled);
    ErrorCode beginChange(const Feature &feature, bool opens);
    ErrorCode endChange(const Feature &feature);
    void failChange(const Feature &feature, bool enabled);
    Outcome completeChange(const Feature &feature, bool enabled);
    void switchRemoteConnection(bool open, const char *during);
    bool isOperationRunning(OperationType type) const;
    ErrorCode startInstallation();
    void startMove(bool toHome, bool force);
    void startOperation(OperationType type, const QMetaObject::Connection &outcome);
    void finishOperation(OperationType type);
    Outcome applyBlockedState(bool blocked);
    // How a flag reads from the settings store.
    enum class Reading { True, False, Missing, Damaged, Untrusted };
    Reading readStoredFlag(Settings::Key key);
    bool readFlag(const Feature &feature);
    static void warnDamaged(Settings::Key key, bool readAs);
    void doubt(const Feature &feature, const char *reason);

    // Outcomes of the running operations, connected only while they run.
    void handlePackageInstalled(bool installed);
    void handleDebugSymbolsMoved(System::DebugMoveResult state, bool toHome);
    void handleDeviceUnlocked();

    // An operation that runs, and the connection that carries its outcome to
    // its handler.
    struct RunningOperation
    {
        OperationType type;
        QMetaObject::Connection outcome;
    };

    ErrorCode m_lastError = NoError;
    // In the order they started; never a kind twice.
    QList<RunningOperation> m_runningOperations;
    QSharedPointer<Settings> m_settings;
    QSharedPointer<System> m_system;
    QSharedPointer<PublicKeyManager> m_publicKeyManager;
    bool m_enabled = false;
    bool m_remoteConnectionEnabled = false;
    bool m_validationEnabled = false;
    bool m_silentInstallationEnabled = false;
    bool m_homeDebugEnabled = false;
    // Where the running debug tree move goes: home, or back to root.
    bool m_movingHome = false;
    bool m_autoTestUiEnabled = false;
    bool m_blocked = false;
    // Flags whose value in memory has not reached the settings file yet.
    QSet<const Feature *> m_unstored;
    // Features whose last change acting on the device has not ended (its
    // record in the settings file is set).
    QSet<const Feature *> m_changesUnderWay;
    // Flags of doors that may not say what the device has, with the reason:
    // read as missing, damaged or untrusted, or an off of theirs failed.
    // Cleared when a value of the flag is stored, or its off has gone through.
    QHash<const Feature *, const char *> m_doubtfulFlags;
    // Doors whose flags were read damaged or untrusted, to close at start.
    QSet<const Feature *> m_doorsReadAsClosed;
    // The settings file was not root's alone when read: nothing is stored
    // in it but what a request changes.
    bool m_settingsUntrusted = false;
    QTimer *m_storeRetry = new QTimer(this);
    RefusalLog *m_refusals = new RefusalLog(this);
};
