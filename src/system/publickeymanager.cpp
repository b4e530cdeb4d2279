#include "publickeymanager.h"

#include "logging.h"
#include "peers/systemdmanager.h"

#include <packagesignatures.h>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// What can be told of the database folder beside the library's refusal, on
// a line of its own.
void logDatabaseState(const QByteArray &path)
{
    struct stat info = {};
    if (stat(path.constData(), &info) != 0 || access(path.constData(), W_OK) != 0) {
        qCWarning(lcSystem) << "Signature database" << path << "cannot be written: errno" << errno
                            << qt_error_string(errno);
    } else if (!S_ISDIR(info.st_mode)) {
        qCWarning(lcSystem) << "Signature database" << path << "is not a folder";
    } else {
        qCWarning(lcSystem) << "Signature database" << path
                            << "is a writable folder: the library refused for a reason of its "
                               "own, such as no developer mode signing keys on the device";
    }
}
} // namespace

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
        logDatabaseState(QByteArray::fromStdString(path));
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
