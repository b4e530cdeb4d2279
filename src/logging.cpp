/*
 * Defines the two logging categories under their filter names.
 */
#include "logging.h"

Q_LOGGING_CATEGORY(lcDevMode, "devmode")
Q_LOGGING_CATEGORY(lcSystem, "devmode.system")
