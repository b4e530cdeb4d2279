#pragma once

#include "buspeer.h"

class QObject;

// The device lock service.
class DeviceLock
{
public:
    DeviceLock();

    // "GetState": true and the state in `state` when the service answered with an integer.
    bool getState(int *state, QString *errorMessage) const;

    // Delivers "StateChanged(i)" to `slot` of `receiver` (a SLOT() string).
    static void subscribe(QObject *receiver, const char *slot);

private:
    BusPeer m_peer;
};

// True when the process `pid` runs as "root" or "marlune-mdm", or its group is "privileged".
bool isPrivilegedPid(uint pid);
