#include "system.h"

#include "logging.h"

// Not available on this build yet.
void System::initializeUsbModes()
{
    qCWarning(lcSystem) << "USB mode control is not available on this build";
}

bool System::setDeveloperUsbModeEnabled(bool)
{
    qCWarning(lcSystem) << "USB mode control is not available on this build";
    return false;
}
