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
    bool admit(const QString &request, uint pid, Settings::Key key, bool value, bool skipChecks);
    ErrorCode refusal(uint pid, Settings::Key key, bool value);
    void logCaller(uint pid);
    void retryStoringEveryMinute();
    void storeUnstored(Settings::Key except);
    void keepUnstored(Settings::Key key);
    void noteStored(Settings::Key key);
    bool flag(Settings::Key key) const;
    bool store(Settings::Key key, bool value);
    bool storeOrKeep(Settings::Key key, bool value);
    RequestResult alreadyInEffect(Settings::Key key, bool value);
    RequestResult storeFlag(Settings::Key key, bool enabled, bool *flag,
                            void (DeveloperMode::*changed)(bool));
    std::optional<RequestResult> beginFeatureChange(Settings::Key key, bool enabled);
    RequestResult completeChange(Settings::Key key, bool enabled, bool *flag,
                                 void (DeveloperMode::*changed)(bool));
    bool beginChange(Settings::Key key, bool opens);
    void endChange(Settings::Key key);
    RequestResult failChange(Settings::Key key, bool enabled);
    static Settings::Key changeRecordKey(Settings::Key key);
    void switchRemoteAccess(bool open, const char *during);
    bool isOperationRunning(OperationType type) const;
    RequestResult startInstallation();
    RequestResult startMove(bool toHome, bool force);
    RequestResult startOperation(OperationType type, const QMetaObject::Connection &outcome);
    void finishOperation(OperationType type);
    bool applyBlockedState(bool blocked);
    // How a flag reads from the settings store.
    enum class Reading { True, False, Missing, Damaged, Untrusted };
    Reading readStoredFlag(Settings::Key key);
    bool readFlag(Settings::Key key);
    static void warnDamaged(Settings::Key key, bool readAs);
    void doubt(Settings::Key key, const char *reason);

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
    QSet<Settings::Key> m_unstoredKeys;
    // Features whose last change acting on the device has not ended (its
    // record in the settings file is set).
    QSet<Settings::Key> m_changesUnderWay;
    // Flags of doors that may not say what the device has, with the reason:
    // read as missing, damaged or untrusted, or an off of theirs failed.
    // Cleared when a value of the flag is stored, or its off has gone through.
    QHash<Settings::Key, const char *> m_doubtfulFlags;
    // Doors whose flags were read damaged or untrusted, to close at start.
    QSet<Settings::Key> m_doorsReadAsClosed;
    // The settings file was not root's alone when read: nothing is stored
    // in it but what a request changes.
    bool m_settingsUntrusted = false;
    QTimer *m_storeRetry = new QTimer(this);
    RefusalLog *m_refusals = new RefusalLog(this);
};
