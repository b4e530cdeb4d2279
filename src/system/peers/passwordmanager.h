#pragma once

#include "system/buspeer.h"

// The password manager.
class PasswordManager
{
public:
    PasswordManager();

    // Any method return answers; it carries nothing that is read.
    PeerReply<> setRemoteLoginEnabled(bool enabled) const;

private:
    BusPeer m_peer;
};
