#include "publickeymanager.h"

#include "logging.h"
#include "peers/systemdmanager.h"

#include <packagesignatures.h>

PublicKeyManager::PublicKeyManager() = default;

PublicKeyManager::~PublicKeyManager() = default;

// Trusts the developer-mode signing keys in the device's signature database,
// then restarts the loader that hands the trusted certificates to the kernel.
bool PublicKeyManager::trustPublicKeys()
{
    const std::string path = PackageSignatures::Database::defaultPath();
    PackageSignatures::Database database(path);
    if (!database.trustPublicKeys()) {
        // The library tells no more: the keys or the database may be missing.
        qCWarning(lcSystem) << "Failed to add the developer mode signing keys to the signature "
                               "database"
                            << QString::fromStdString(path);
        return false;
    }
    const QString loader = QStringLiteral("ima-certificates-loader.service");
    const PeerReply<> restarted = SystemdManager().restartUnit(loader, QStringLiteral("replace"));
    // Only an error reply fails the restart.
    if (restarted.isErrorReply()) {
        qCWarning(lcSystem) << "Failed to restart" << loader << restarted.errorName()
                            << restarted.errorMessage();
        return false;
    }
    return true;
}
