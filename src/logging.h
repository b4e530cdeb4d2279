#pragma once

#include <QLoggingCategory>

// "devmode": the controller and the settings store.
Q_DECLARE_LOGGING_CATEGORY(lcDevMode)
// "devmode.system": everything that acts on the device.
Q_DECLARE_LOGGING_CATEGORY(lcSystem)
