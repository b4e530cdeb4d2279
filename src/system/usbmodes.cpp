#include "usbmodes.h"

#include "logging.h"
#include "settings/settings.h"
#include "system.h"

#include <QFileInfo>

namespace {
const QString DeveloperMode = QStringLiteral("developer_mode");
const QString ChargingOnlyMode = QStringLiteral("charging_only");
const QString AskMode = QStringLiteral("ask");
} // namespace

UsbModeDaemon::UsbModeDaemon()
    : m_peer(QStringLiteral("com.meego.usb_moded"), QStringLiteral("/com/meego/usb_moded"),
             QStringLiteral("com.meego.usb_moded"))
{
}

bool UsbModeDaemon::getTargetState(QString *mode, QString *errorMessage) const
{
    return callForString(QStringLiteral("get_target_state"), {}, mode, errorMessage);
}

bool UsbModeDaemon::getConfig(QString *mode, QString *errorMessage) const
{
    return callForString(QStringLiteral("get_config"), {}, mode, errorMessage);
}

bool UsbModeDaemon::setMode(const QString &mode, QString *errorMessage) const
{
    QString answer;
    return callForString(QStringLiteral("set_mode"), {mode}, &answer, errorMessage);
}

bool UsbModeDaemon::setConfig(const QString &mode, QString *errorMessage) const
{
    QString answer;
    return callForString(QStringLiteral("set_config"), {mode}, &answer, errorMessage);
}

bool UsbModeDaemon::hideMode(const QString &mode, QString *errorMessage) const
{
    QString answer;
    return callForString(QStringLiteral("hide_mode"), {mode}, &answer, errorMessage);
}

bool UsbModeDaemon::unhideMode(const QString &mode, QString *errorMessage) const
{
    QString answer;
    return callForString(QStringLiteral("unhide_mode"), {mode}, &answer, errorMessage);
}

bool UsbModeDaemon::callForString(const QString &method, const QVariantList &arguments,
                                  QString *value, QString *errorMessage) const
{
    const QDBusMessage reply = m_peer.call(method, arguments);
    if (BusPeer::readFirst(reply, value))
        return true;
    *errorMessage = reply.errorMessage();
    return false;
}

bool runsInEmulator()
{
    return QFileInfo::exists(QStringLiteral("/etc/dudidezor-emulator"));
}

namespace {
// Moves the current and default USB modes away from the developer mode,
// remembers whether they were on it, and hides it.
bool hideDeveloperMode(const UsbModeDaemon &usbModes, Settings &settings)
{
    QString current;
    QString configured;
    QString error;
    const bool haveCurrent = usbModes.getTargetState(&current, &error);
    const bool haveConfigured = usbModes.getConfig(&configured, &error);
    if (!haveCurrent || !haveConfigured) {
        qCWarning(lcSystem) << "Failed to get usb modes";
        return false;
    }
    const bool currentIsDeveloper = current == DeveloperMode;
    const bool configuredIsDeveloper = configured == DeveloperMode;
    if (currentIsDeveloper && !usbModes.setMode(ChargingOnlyMode, &error)) {
        qCWarning(lcSystem) << "Failed to change current usb mode" << error;
        return false;
    }
    if (configuredIsDeveloper && !usbModes.setConfig(AskMode, &error)) {
        qCWarning(lcSystem) << "Failed to change default usb mode" << error;
        return false;
    }
    settings.set(Settings::UsbDevModeKey, currentIsDeveloper);
    settings.set(Settings::UsbDevModeConfigKey, configuredIsDeveloper);
    if (!usbModes.hideMode(DeveloperMode, &error)) {
        qCDebug(lcSystem) << "Failed to update available modes" << error;
        return false;
    }
    return true;
}

// Makes the developer mode available again and restores the current and
// default modes as remembered; only the last step decides the result.
bool restoreDeveloperMode(const UsbModeDaemon &usbModes, Settings &settings)
{
    QString error;
    if (settings.get(Settings::UsbDevModeKey).toBool() && !usbModes.setMode(DeveloperMode, &error))
        qCWarning(lcSystem) << "Failed to change current usb mode" << error;
    if (settings.get(Settings::UsbDevModeConfigKey).toBool() &&
        !usbModes.setConfig(DeveloperMode, &error))
        qCWarning(lcSystem) << "Failed to change default usb mode" << error;
    if (!usbModes.unhideMode(DeveloperMode, &error)) {
        qCDebug(lcSystem) << "Failed to update available modes" << error;
        return false;
    }
    return true;
}
} // namespace

bool System::setDeveloperUsbModeEnabled(bool enabled)
{
    const UsbModeDaemon usbModes;
    Settings settings;
    return enabled ? restoreDeveloperMode(usbModes, settings)
                   : hideDeveloperMode(usbModes, settings);
}

void System::initializeUsbModes()
{
    if (!runsInEmulator())
        setDeveloperUsbModeEnabled(false);
}
