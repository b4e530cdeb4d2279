#pragma once

#include "callercredentials.h"
#include "controller/developermode.h"

#include <QDBusContext>
#include <QObject>

class QTimer;

// Serves zorvex.developermode on the system bus: forwards each request with the
// caller's pid to the controller, turns its results into replies, relays its
// change signals and ends the process after ten idle minutes (not while a
// closing change waits for the settings file), or when it is
// asked to stop or loses its bus.
class DBusService : public QObject, protected QDBusContext
{
    Q_OBJECT

public:
    explicit DBusService(QObject *parent);

    bool start();
    // Ends the process with `exitStatus` once no debug tree move runs any more.
    void stopAfterMove(int exitStatus);

signals:
    void EnabledChanged(bool enabled);
    void RemoteConnectionEnabledChanged(bool enabled);
    void ValidationEnabledChanged(bool enabled);
    void SilentInstallationEnableChanged(bool enabled);
    void HomeDebugEnabledChanged(bool enabled);
    void AutoTestUIEnabledChanged(bool enabled);
    void timeExpired();
    void stopped(int exitStatus);

public slots:
    bool SetEnabled(bool enabled);
    bool SetRemoteConnectionEnabled(bool enabled);
    bool SetValidationEnabled(bool enabled);
    bool SetSilentInstallationEnabled(bool enabled);
    bool SetHomeDebugEnabled(bool enabled, bool force);
    bool SetAutoTestUIEnabled(bool enabled);
    void SetBlocked(bool blocked);
    bool IsEnabled();
    bool IsRemoteConnectionEnabled();
    bool IsValidationEnabled();
    bool IsSilentInstallationEnabled();
    bool IsHomeDebugEnabled();
    bool IsAutoTestUIEnabled();
    int LastError();

private slots:
    void handleDeveloperModeEnabledChange(bool enabled);
    void handleRemoteConnectionEnabledChanged(bool enabled);
    void handleBusDisconnected();

private:
    bool handleRequestResult(RequestResult result);
    uint callerPid();

    QTimer *m_idleTimer;
    DeveloperMode *m_developerMode;
    CallerCredentials m_callers;
    bool m_stopRequested = false;
};
