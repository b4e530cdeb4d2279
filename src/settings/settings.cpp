#include "settings.h"

#include "logging.h"
#include "settingsplace.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// QSettings answers NoError for a file that a size limit cut short, and
// answers later reads from its own copy. What was written counts only when
// the file on the disk holds it whole: one line for each key, the last line
// ended. (QSettings has just written the file itself, one "key=value" line a
// key, each line ended, so nothing else can be in it.)
bool holdsEveryKey(const QSettings &written)
{
    QFile file(File);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcDevMode) << "Settings file" << File
                             << "cannot be read back:" << qPrintable(file.errorString());
        return false;
    }
    const QByteArray content = file.readAll();
    const QList<QByteArray> lines = content.split('\n');
    const auto keys = std::count_if(lines.cbegin(), lines.cend(), [](const QByteArray &line) {
        return !line.startsWith('[') && line.contains('=');
    });
    const auto expected = written.allKeys().size();
    if (keys == expected && (content.isEmpty() || content.endsWith('\n')))
        return true;
    qCWarning(lcDevMode) << "Settings file" << File << "read back with" << keys << "of" << expected
                         << "keys," << content.size() << "bytes: the write was cut";
    return false;
}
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
    errno = 0;
    settings.sync();
    // What the write left in errno; QSettings itself tells no more.
    const int writeError = errno;
    const QSettings::Status status = settings.status();
    if (status == QSettings::NoError && holdsEveryKey(settings) && SettingsPlace::settle(File))
        return true;
    qCWarning(lcDevMode) << "Failed to write setting" << name;
    if (status != QSettings::NoError) {
        qCWarning(lcDevMode).noquote()
            << "Settings file" << File << "not written:"
            << (status == QSettings::AccessError ? "access error" : "format error")
            << (writeError != 0 ? QStringLiteral("(errno %1 %2)")
                                      .arg(writeError)
                                      .arg(qt_error_string(writeError))
                                : QStringLiteral("(no errno)"));
    }
    // QSettings keeps a change it could not write for the process and would
    // write it with the next one that succeeds.
    if (before.isValid())
        settings.setValue(name, before);
    else
        settings.remove(name);
    return false;
}

namespace {

// How long a new daemon waits for the one before it to let go of the lock.
constexpr int ClaimWaitMs = 5000;
// The kernel's flag of a process on its way out (PF_EXITING).
constexpr unsigned long ProcessExiting = 0x4;

// Whether the process that took the lock on `fd` is on its way out: killed a
// moment ago and not yet gone, or gone while a child it forked (that has not
// yet started its program) still holds the descriptor. Also when it cannot
// be told (no /proc/locks): then the wait is bounded all the same.
bool holderIsGoing(int fd)
{
    struct stat folder = {};
    QFile locks(QStringLiteral("/proc/locks"));
    if (fstat(fd, &folder) != 0 || !locks.open(QIODevice::ReadOnly))
        return true;
    const QByteArray id = QByteArray::number(major(folder.st_dev), 16).rightJustified(2, '0') +
                          ':' +
                          QByteArray::number(minor(folder.st_dev), 16).rightJustified(2, '0') +
                          ':' + QByteArray::number(quint64(folder.st_ino));
    QByteArray holder;
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 5 && fields[1] == "FLOCK" && fields[5] == id)
            holder = fields[4];
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(holder)));
    if (holder.isEmpty() || !stat.open(QIODevice::ReadOnly))
        return true;
    // After the name in parentheses: state, then the eighth field on, flags.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 7 || fields[0] == "Z" || fields[0] == "X")
        return true;
    QFile status(QStringLiteral("/proc/%1/status").arg(QString::fromLatin1(holder)));
    bool killed = false;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &entry : status.readAll().split('\n')) {
            if (entry.startsWith("SigPnd:") || entry.startsWith("ShdPnd:"))
                killed = killed ||
                         ((entry.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGKILL - 1)) & 1);
        }
    }
    return killed || (fields[6].toULong() & ProcessExiting) != 0;
}

} // namespace

// The lock is on the settings folder, which a read-only or full file system
// still lets it take, and goes with the process however it ends. A folder that
// cannot be opened leaves nothing to guard. A daemon killed a moment ago, or a
// child it forked that has not yet started its program, holds the lock a
// little longer: the daemon the bus starts next waits a few seconds for it,
// so that the caller who started it is served. A live daemon (one finishing a
// debug tree move after the bus went away) keeps it: false at once.
bool Settings::claimForProcess()
{
    const QString folder = QFileInfo(File).absolutePath();
    QDir().mkpath(folder);
    const int fd = open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const QDeadlineTimer deadline(ClaimWaitMs);
    // The descriptor stays open, and the lock held, until the process ends.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        if (!holderIsGoing(fd) || deadline.hasExpired()) {
            close(fd);
            return false;
        }
        QThread::msleep(20);
    }
    return true;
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
