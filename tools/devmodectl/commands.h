#pragma once

#include "features.h"

class DeveloperModeClient;

// Exit statuses of devmodectl.
enum ExitStatus {
    ExitSuccess = 0,
    ExitFailure = 1, // the service refused or failed, or could not be reached
    ExitUsage = 2,
};

// The commands of devmodectl; each returns the exit status and prints the
// outcome on stdout, or the reason of a failure on stderr.
class Commands
{
public:
    Commands(DeveloperModeClient *client, int timeoutSeconds);

    int status(bool json);
    int switchFeature(const Feature &feature, bool enable, bool force);
    int setBlocked(bool blocked);

private:
    // Waits for the feature's change signal; false after the time-out.
    bool waitForChange(const Feature &feature);
    int fail(const QString &message);
    // Fails with the reason of the client's last failed call.
    int failedCall();
    QString backgroundFailure(const Feature &feature, bool now);

    DeveloperModeClient *m_client;
    int m_timeoutSeconds;
};
