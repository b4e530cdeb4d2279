#pragma once

#include "buspeer.h"
#include "ssurepo.h"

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

    // "deviceMode": true and the flags in `mode` when the service answered with an integer.
    bool deviceMode(int *mode) const;
    // "listRepos(b)": true and the records in `repos` when the answer reads as a(ssa{sv}).
    bool listRepos(bool rnd, QList<SsuRepo> *repos) const;

private:
    BusPeer m_peer;
};
