#include "system.h"

#include "logging.h"

// Not available on this build yet.
#include <QTimer>

bool System::moveDebugSymbols(bool, bool)
{
    qCWarning(lcSystem) << "Moving debug symbols is not available on this build";
    QTimer::singleShot(0, this, [this] { emit debugSymbolsMoved(DebugMoveFailed); });
    return true;
}
