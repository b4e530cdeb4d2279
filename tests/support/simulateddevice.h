#pragma once

// The set-up that the tests of the facade's modules on a simulated device
// share: they run only there (they start peers on its system bus, run
// killall, write its settings file), record the modules' debug lines, and
// start each test on a device without a settings file that is no emulator.

#include <QFile>
#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>

namespace SimulatedDevice {

const QString EmulatorMarker = QStringLiteral("/etc/dudidezor-emulator");
const QString SettingsFile = QStringLiteral("/var/lib/vestrand/vestrand.conf");
constexpr const char *Required = "run this only on a simulated device";

// For initTestCase: turns on the modules' debug lines; true on a simulated
// device, e.g. QVERIFY2(SimulatedDevice::enter(), SimulatedDevice::Required).
inline bool enter()
{
    QLoggingCategory::setFilterRules(QStringLiteral("devmode.system.debug=true"));
    return qEnvironmentVariableIsSet("SIMDEVICE_ACTIVE");
}

// For init and cleanup: no settings file, and the device is no emulator.
inline void reset()
{
    QFile::remove(SettingsFile);
    QFile::remove(EmulatorMarker);
}

// Makes the device an emulator until the next reset().
inline bool becomeEmulator()
{
    QFile marker(EmulatorMarker);
    return marker.open(QIODevice::WriteOnly);
}

} // namespace SimulatedDevice
