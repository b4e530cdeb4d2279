#include "system.h"

#include "logging.h"

// Not available on this build yet.
bool System::setAutoTestPreload(bool)
{
    qCWarning(lcSystem) << "The preload permissions file is not available on this build";
    return false;
}
