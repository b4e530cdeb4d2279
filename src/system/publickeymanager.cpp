#include "publickeymanager.h"

#include "logging.h"

PublicKeyManager::PublicKeyManager() = default;

PublicKeyManager::~PublicKeyManager() = default;

// Not available on this build yet.
bool PublicKeyManager::trustPublicKeys()
{
    qCWarning(lcSystem) << "Key trust is not available on this build";
    return false;
}
