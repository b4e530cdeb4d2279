#pragma once

#include "system/buspeer.h"
#include "system/ssurepo.h"

// The repository manager: which repositories the device uses in which mode.
class RepositoryManager
{
public:
    // Device-mode flags that the package chain reads.
    enum ModeFlag {
        RndMode = 0x2,
        ReleaseMode = 0x4,
    };

    RepositoryManager();

    // "deviceMode": the device-mode flags, a signed 32-bit integer.
    PeerReply<int> deviceMode() const;
    // "listRepos(b)": the records, read as a(ssa{sv}).
    PeerReply<QList<SsuRepo>> listRepos(bool rnd) const;

private:
    BusPeer m_peer;
};
