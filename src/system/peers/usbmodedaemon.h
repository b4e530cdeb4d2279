#pragma once

#include "system/buspeer.h"

// The USB mode daemon. Every method answers a single string; an error reply or
// a first value of another type is a failed call.
class UsbModeDaemon
{
public:
    UsbModeDaemon();

    // The current (target) and the default (configured) USB mode.
    PeerReply<QString> getTargetState() const;
    PeerReply<QString> getConfig() const;
    // The hidden modes, as one string of names separated by commas.
    PeerReply<QString> getHidden() const;

    PeerReply<QString> setMode(const QString &mode) const;
    PeerReply<QString> setConfig(const QString &mode) const;
    PeerReply<QString> hideMode(const QString &mode) const;
    PeerReply<QString> unhideMode(const QString &mode) const;

private:
    BusPeer m_peer;
};
