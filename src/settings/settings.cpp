#include "settings.h"

#include "logging.h"
#include "settingsplace.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
const QString OrganisationName = QStringLiteral("vestrand");
const QString ApplicationName = QStringLiteral("vestrand");

const QString SystemFolder = QStringLiteral("/var/lib");
// Where QSettings puts the two files of the system scope. They are named
// here, not asked of a QSettings object, which would read them first.
const QString File = SystemFolder + QLatin1Char('/') + OrganisationName + QLatin1Char('/') +
                     ApplicationName + QStringLiteral(".conf");
const QString OrganisationFile =
    SystemFolder + QLatin1Char('/') + OrganisationName + QStringLiteral(".conf");
// Longer than this the file's lock is not waited for: nothing else on the
// device writes the file, so such a lock is no one's.
constexpr int LockWaitMs = 2000;
} // namespace

Settings::Settings()
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, SystemFolder);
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
    case RemoteConnectionChangingKey:
        return QStringLiteral("changing/remoteConnectionEnabled");
    case AutoTestUiChangingKey:
        return QStringLiteral("changing/uiAutoTestsEnabled");
    case ServiceBlockedChangingKey:
        return QStringLiteral("changing/serviceBlocked");
    }
    return QString();
}

bool Settings::set(Settings::Key key, const QVariant &value)
{
    const QString name = keyName(key);
    if (name.isEmpty())
        return false;
    if (!SettingsPlace::prepareWrite(File, LockWaitMs)) {
        qCWarning(lcDevMode) << "Failed to write setting" << name;
        return false;
    }
    QSettings settings(QSettings::SystemScope, OrganisationName, ApplicationName);
    // The rollback below must see the daemon's own file only.
    settings.setFallbacksEnabled(false);
    const QVariant before = settings.value(name);
    settings.setValue(name, value);
    settings.sync();
    if (settings.status() == QSettings::NoError && SettingsPlace::settle(File))
        return true;
    qCWarning(lcDevMode) << "Failed to write setting" << name;
    // QSettings keeps a change it could not write for the process and would
    // write it with the next one that succeeds.
    if (before.isValid())
        settings.setValue(name, before);
    else
        settings.remove(name);
    return false;
}

// The lock is on the settings folder, which a read-only or full file system
// still lets it take, and goes with the process however it ends. A folder that
// cannot be opened leaves nothing to guard.
bool Settings::claimForProcess()
{
    const QString folder = QFileInfo(File).absolutePath();
    QDir().mkpath(folder);
    const int fd = open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    // The descriptor stays open, and the lock held, until the process ends.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)
        return true;
    close(fd);
    return false;
}

QVariant Settings::get(Settings::Key key)
{
    const QString name = keyName(key);
    if (name.isEmpty())
        return QVariant();
    if (!SettingsPlace::isTrusted(File, OrganisationFile))
        return QVariant::fromValue(Untrusted());
    QSettings settings(QSettings::SystemScope, OrganisationName, ApplicationName);
    return settings.value(name, QVariant());
}
