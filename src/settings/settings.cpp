#include "settings.h"

#include "logging.h"

#include <QSettings>

namespace {
const QString OrganisationName = QStringLiteral("vestrand");
const QString ApplicationName = QStringLiteral("vestrand");
} // namespace

Settings::Settings()
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("/var/lib"));
}

Settings::~Settings() = default;

QString Settings::keyName(Settings::Key key)
{
    switch (key) {
    case EnabledKey:
        return QStringLiteral("developermode/enabled");
    case RemoteConnectionEnabledKey:
        return QStringLiteral("developermode/remoteConnectionEnabled");
    case ValidationEnabledKey:
        return QStringLiteral("developermode/validationEnabled");
    case SilentInstallationEnabledKey:
        return QStringLiteral("developermode/silentInstallationEnabled");
    case HomeDebugEnabledKey:
        return QStringLiteral("developermode/homeDebugEnabled");
    case ServiceBlockedKey:
        return QStringLiteral("developermode/serviceBlocked");
    case InitializedKey:
        return QStringLiteral("internal/initialized");
    case UsbDevModeKey:
        return QStringLiteral("internal/usbDevMode");
    case UsbDevModeConfigKey:
        return QStringLiteral("internal/usbDevModeConfig");
    case UiAutoTestsEnabledKey:
        return QStringLiteral("developermode/uiAutoTestsEnabled");
    }
    return QString();
}

void Settings::set(Settings::Key key, const QVariant &value)
{
    const QString name = keyName(key);
    if (name.isEmpty())
        return;
    QSettings settings(QSettings::SystemScope, OrganisationName, ApplicationName);
    settings.setValue(name, value);
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qCWarning(lcDevMode) << "Failed to write setting" << name;
}

QVariant Settings::get(Settings::Key key)
{
    const QString name = keyName(key);
    if (name.isEmpty())
        return QVariant();
    QSettings settings(QSettings::SystemScope, OrganisationName, ApplicationName);
    return settings.value(name, QVariant());
}
