#include "publickeymanager.h"

#include "peers/systemdmanager.h"

#include <packagesignatures.h>

PublicKeyManager::PublicKeyManager() = default;

PublicKeyManager::~PublicKeyManager() = default;

// Trusts the developer-mode signing keys in the device's signature database,
// then restarts the loader that hands the trusted certificates to the kernel.
bool PublicKeyManager::trustPublicKeys()
{
    PackageSignatures::Database database(PackageSignatures::Database::defaultPath());
    if (!database.trustPublicKeys())
        return false;
    const PeerReply<> restarted = SystemdManager().restartUnit(
        QStringLiteral("ima-certificates-loader.service"), QStringLiteral("replace"));
    // Only an error reply fails the restart.
    return !restarted.isErrorReply();
}
