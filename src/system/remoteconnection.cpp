#include "system.h"

#include "logging.h"

// Not available on this build yet.
bool System::setRemoteConnectionsAllowed(bool)
{
    qCWarning(lcSystem) << "Firewall control is not available on this build";
    return false;
}

bool System::setRemoteLoginEnabled(bool)
{
    qCWarning(lcSystem) << "Remote login control is not available on this build";
    return false;
}
