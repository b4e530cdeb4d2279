/*
 * Checks for the emulator's marker file afresh on every call.
 */
#include "emulator.h"

#include <QFileInfo>

bool runsInEmulator()
{
    return QFileInfo::exists(QStringLiteral("/etc/dudidezor-emulator"));
}
