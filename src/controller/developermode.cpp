#include "developermode.h"

#include "system/publickeymanager.h"
#include "system/system.h"

// Placeholder until the controller lands.
DeveloperMode::DeveloperMode(QObject *parent) : QObject(parent) {}
DeveloperMode::DeveloperMode(QSharedPointer<System> system, QSharedPointer<Settings> settings,
                             QSharedPointer<PublicKeyManager> publicKeyManager)
    : m_settings(settings), m_system(system), m_publicKeyManager(publicKeyManager)
{
}
DeveloperMode::~DeveloperMode() = default;
bool DeveloperMode::isEnabled() const { return false; }
bool DeveloperMode::isRemoteConnectionEnabled() const { return false; }
bool DeveloperMode::isValidationEnabled() const { return false; }
bool DeveloperMode::isSilentInstallationEnabled() const { return false; }
bool DeveloperMode::isHomeDebugEnabled() const { return false; }
bool DeveloperMode::isAutoTestUiEnabled() const { return false; }
int DeveloperMode::lastError() const { return m_lastError; }
QString DeveloperMode::lastErrorMessage() const { return QString(); }
RequestResult DeveloperMode::setEnabled(bool, uint, bool) { return Failed; }
RequestResult DeveloperMode::setRemoteConnectionEnabled(bool, uint, bool) { return Failed; }
RequestResult DeveloperMode::setValidationEnabled(bool, uint, bool) { return Failed; }
RequestResult DeveloperMode::setSilentInstallationEnabled(bool, uint, bool) { return Failed; }
RequestResult DeveloperMode::setAutoTestUiEnabled(bool, uint, bool) { return Failed; }
RequestResult DeveloperMode::setHomeDebugEnabled(bool, bool, uint, bool) { return Failed; }
RequestResult DeveloperMode::setBlocked(bool, uint, bool) { return Failed; }
