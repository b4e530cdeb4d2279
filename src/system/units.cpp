#include "system.h"

#include "logging.h"

// Not available on this build yet.
bool System::setUnitEnabled(const QString &, bool)
{
    qCWarning(lcSystem) << "Unit control is not available on this build";
    return false;
}
