/*
 * Passes the remote-login switch to the password manager over D-Bus and hands back whether the
 * call was answered.
 */
#include "passwordmanager.h"

PasswordManager::PasswordManager()
    : m_peer(QStringLiteral("org.nemo.passwordmanager"),
             QStringLiteral("/org/nemo/passwordmanager"),
             QStringLiteral("org.nemo.passwordmanager"))
{
}

PeerReply<> PasswordManager::setRemoteLoginEnabled(bool enabled) const
{
    return m_peer.call(QStringLiteral("setRemoteLoginEnabled"), {enabled});
}
