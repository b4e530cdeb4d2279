#pragma once

#include "features.h"

#include <QDeadlineTimer>

class DeveloperModeClient;

// Exit statuses of devmodectl.
enum ExitStatus {
    ExitSuccess = 0,
    // The service refused or failed, could not be reached, or did not finish
    // in time; also a usage error, as systemd's tools have it.
    ExitFailure = 1,
};

// How machine-readable output is written.
enum class JsonMode { Off, Short, Pretty };

// The commands of devmodectl; each returns the exit status and prints the
// outcome on stdout, or the reason of a failure on stderr.
class Commands
{
public:
    Commands(DeveloperModeClient *client, int timeoutSeconds);

    int status(JsonMode json);
    // Prints one feature's state: "on" or "off", or its JSON key and value.
    int showFeature(const Feature &feature, JsonMode json);
    int switchFeature(const Feature &feature, bool enable, bool force);
    int setBlocked(bool blocked);

private:
    enum class Wait { Changed, TimedOut, ServiceGone };

    // Waits for the change signal of the feature subscribed to until the
    // deadline, or until the service leaves the bus; `what` is waited for.
    Wait waitForChange(const QString &what);
    // Reads the feature's state; a service that has just stopped is asked
    // again once it is back, until the deadline.
    bool readState(const Feature &feature, bool *enabled);
    void waitForService();
    int succeeded(const Feature &feature, bool now, bool already);
    QString outcome(const Feature &feature, bool enable, bool now, bool ownMove, Wait waited);
    int fail(const QString &message);
    // Fails with the reason of the client's last failed call.
    int failedCall();
    QString backgroundFailure(const Feature &feature, bool now);

    DeveloperModeClient *m_client;
    int m_timeoutSeconds;
    QDeadlineTimer m_deadline;
};
