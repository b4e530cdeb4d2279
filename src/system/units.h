#pragma once

#include <QString>

// Systemd units, switched through the systemd manager.
class Units
{
public:
    // Enables and starts, or disables and stops, `unit`.
    bool setEnabled(const QString &unit, bool enable);
};
