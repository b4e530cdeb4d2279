#include "settings.h"

#include "logging.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace {
const QString OrganisationName = QStringLiteral("vestrand");
const QString ApplicationName = QStringLiteral("vestrand");

// A daemon killed while it took the file's lock leaves the lock file empty:
// it names no owner, and QSettings would wait for it to grow 30 s old with
// the main loop blocked. The daemon is the file's only writer, so a lock that
// names no owner is a leftover. (A lock naming a process that has ended is
// taken over by QLockFile itself.)
void removeOwnerlessLock(const QString &file)
{
    QLockFile lock(file + QStringLiteral(".lock"));
    qint64 pid = 0;
    QString host;
    QString application;
    if (lock.getLockInfo(&pid, &host, &application))
        return;
    // A lock that cannot be removed leaves QSettings waiting, as without this.
    // cppcheck-suppress ignoredReturnErrorCode
    lock.removeStaleLockFile();
}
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
    case RemoteConnectionChangingKey:
        return QStringLiteral("changing/remoteConnectionEnabled");
    case UiAutoTestsChangingKey:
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
    QSettings settings(QSettings::SystemScope, OrganisationName, ApplicationName);
    removeOwnerlessLock(settings.fileName());
    settings.setFallbacksEnabled(false);
    const QVariant before = settings.value(name);
    settings.setValue(name, value);
    settings.sync();
    if (settings.status() == QSettings::NoError)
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
    const Settings pathSetter; // points QSettings' system scope at /var/lib
    const QString folder =
        QFileInfo(QSettings(QSettings::SystemScope, OrganisationName, ApplicationName).fileName())
            .absolutePath();
    QDir().mkpath(folder);
    const int fd = open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    // The descriptor stays open, and the lock held, until the process ends.
    return flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

QVariant Settings::get(Settings::Key key)
{
    const QString name = keyName(key);
    if (name.isEmpty())
        return QVariant();
    QSettings settings(QSettings::SystemScope, OrganisationName, ApplicationName);
    return settings.value(name, QVariant());
}
