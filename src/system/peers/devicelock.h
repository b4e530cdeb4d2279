#pragma once

#include "system/buspeer.h"

class QObject;

// The device lock service.
class DeviceLock
{
public:
    DeviceLock();

    // "GetState": the lock state, a signed 32-bit integer.
    PeerReply<int> getState() const;

    // Delivers "StateChanged(i)" to `slot` of `receiver` (a SLOT() string).
    static void subscribe(QObject *receiver, const char *slot);

private:
    BusPeer m_peer;
};
