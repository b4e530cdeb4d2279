/*
 * Fetches the device-mode flags and the repository list over D-Bus; each method makes one call and
 * returns its typed reply.
 */
#include "repositorymanager.h"

RepositoryManager::RepositoryManager()
    : m_peer(QStringLiteral("org.nemo.ssu"), QStringLiteral("/org/nemo/ssu"),
             QStringLiteral("org.nemo.ssu"))
{
}

PeerReply<int> RepositoryManager::deviceMode() const
{
    return m_peer.call<int>(QStringLiteral("deviceMode"));
}

PeerReply<QList<SsuRepo>> RepositoryManager::listRepos(bool rnd) const
{
    return m_peer.call<QList<SsuRepo>>(QStringLiteral("listRepos"), {rnd});
}
