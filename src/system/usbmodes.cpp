#include "usbmodes.h"

#include "emulator.h"
#include "logging.h"
#include "peerreply.h"
#include "peers/usbmodedaemon.h"
#include "settings/settings.h"

#include <algorithm>

namespace {
const QString DeveloperMode = QStringLiteral("developer_mode");
const QString ChargingOnlyMode = QStringLiteral("charging_only");
const QString AskMode = QStringLiteral("ask");

// Whether the USB mode daemon lists the developer mode as hidden; false when
// it cannot tell.
bool isDeveloperModeHidden(const UsbModeDaemon &usbModes)
{
    const PeerReply<QString> hidden = usbModes.getHidden();
    if (!answered(hidden, "Failed to get hidden usb modes", QtDebugMsg))
        return false;
    const QStringList names = hidden.value().split(QLatin1Char(','));
    return std::any_of(names.cbegin(), names.cend(),
                       [](const QString &name) { return name.trimmed() == DeveloperMode; });
}

// Moves the current and default USB modes away from the developer mode,
// remembers whether they were on it, and hides it. A pass that finds the
// developer mode hidden already and neither mode on it moves nothing: the
// memory keeps the modes of the hiding that moved the device away, which a
// repeated off would otherwise turn to false.
bool hideDeveloperMode(const UsbModeDaemon &usbModes, Settings &settings)
{
    const PeerReply<QString> current = usbModes.getTargetState();
    const PeerReply<QString> configured = usbModes.getConfig();
    if (!current.ok() || !configured.ok()) {
        qCWarning(lcSystem) << "Failed to get usb modes";
        // The peer and its answer, on a line of their own.
        const PeerReply<QString> &failed = current.ok() ? configured : current;
        const char *method = current.ok() ? "get_config" : "get_target_state";
        if (failed.isErrorReply())
            qCWarning(lcSystem) << "USB mode daemon com.meego.usb_moded" << method << "answered"
                                << failed.errorName() << failed.errorMessage();
        else
            qCWarning(lcSystem) << "USB mode daemon com.meego.usb_moded" << method
                                << "answered without a string";
        return false;
    }
    const bool currentIsDeveloper = current.value() == DeveloperMode;
    const bool configuredIsDeveloper = configured.value() == DeveloperMode;
    if (currentIsDeveloper &&
        !answered(usbModes.setMode(ChargingOnlyMode), "Failed to change current usb mode"))
        return false;
    if (configuredIsDeveloper &&
        !answered(usbModes.setConfig(AskMode), "Failed to change default usb mode"))
        return false;
    if (currentIsDeveloper || configuredIsDeveloper || !isDeveloperModeHidden(usbModes)) {
        settings.set(Settings::UsbDevModeKey, currentIsDeveloper);
        settings.set(Settings::UsbDevModeConfigKey, configuredIsDeveloper);
    }
    return answered(usbModes.hideMode(DeveloperMode), "Failed to update available modes",
                    QtDebugMsg);
}

// Makes the developer mode available again and restores the current and
// default modes as remembered; only the last step decides the result.
bool restoreDeveloperMode(const UsbModeDaemon &usbModes, Settings &settings)
{
    if (settings.get(Settings::UsbDevModeKey).toBool())
        answered(usbModes.setMode(DeveloperMode), "Failed to change current usb mode");
    if (settings.get(Settings::UsbDevModeConfigKey).toBool())
        answered(usbModes.setConfig(DeveloperMode), "Failed to change default usb mode");
    return answered(usbModes.unhideMode(DeveloperMode), "Failed to update available modes",
                    QtDebugMsg);
}
} // namespace

bool UsbModes::setDeveloperModeEnabled(bool enabled)
{
    const UsbModeDaemon usbModes;
    Settings settings;
    return enabled ? restoreDeveloperMode(usbModes, settings)
                   : hideDeveloperMode(usbModes, settings);
}

void UsbModes::initialize()
{
    if (!runsInEmulator())
        setDeveloperModeEnabled(false);
}
