#include "settingsplace.h"

#include "logging.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr mode_t FileMode = 0644;

enum class Entry { Absent, Fit, Unfit, Unknown };

struct Examined
{
    Entry entry = Entry::Unknown;
    // What was found, when it is unfit.
    QString finding;
    struct stat info = {};
};

// What stands at `path`, judged without following a link: `expectFolder`
// asks for a directory, otherwise a regular file; either owned by root and
// writable by no one but root and root's group, as only uid 0 or gid 0 can
// then have written it. Unknown when lstat fails otherwise than by absence.
Examined examine(const QString &path, bool expectFolder)
{
    Examined result;
    struct stat &info = result.info;
    if (lstat(QFile::encodeName(path).constData(), &info) != 0) {
        result.entry = errno == ENOENT ? Entry::Absent : Entry::Unknown;
        result.finding = QStringLiteral("not to be looked at: %1").arg(qt_error_string(errno));
        return result;
    }
    result.entry = Entry::Unfit;
    if (S_ISLNK(info.st_mode))
        result.finding = QStringLiteral("a symbolic link");
    else if (S_ISDIR(info.st_mode) != expectFolder)
        result.finding = S_ISDIR(info.st_mode)   ? QStringLiteral("a directory")
                         : S_ISREG(info.st_mode) ? QStringLiteral("a regular file")
                                                 : QStringLiteral("a special file");
    else if (!expectFolder && !S_ISREG(info.st_mode))
        result.finding = QStringLiteral("a special file");
    else if (info.st_uid != 0)
        result.finding = QStringLiteral("owned by user %1").arg(info.st_uid);
    else if ((info.st_mode & S_IWOTH) || ((info.st_mode & S_IWGRP) && info.st_gid != 0))
        result.finding = QStringLiteral("writable by others than root (mode %1)")
                             .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else
        result.entry = Entry::Fit;
    return result;
}

// The last finding that kept a read away: it is logged once while it stays,
// so that a start that reads every key warns once; a trusted read forgets it.
QString lastReadFinding;

void warnOnce(const QString &path, const QString &finding)
{
    const QString warning = path + QLatin1Char(' ') + finding;
    if (warning == lastReadFinding)
        return;
    lastReadFinding = warning;
    qCWarning(lcDevMode) << "Not reading settings:" << path << "is" << qPrintable(finding);
}

bool refuse(const QString &path, const QString &finding)
{
    qCWarning(lcDevMode) << "Not writing settings:" << path << "is" << qPrintable(finding);
    return false;
}

bool trustedEntry(const QString &path, bool expectFolder)
{
    const Examined found = examine(path, expectFolder);
    if (found.entry == Entry::Absent || found.entry == Entry::Fit)
        return true;
    warnOnce(path, found.finding);
    return false;
}

// The folder as root's own; made when missing.
bool prepareFolder(const QString &folder)
{
    Examined found = examine(folder, true);
    if (found.entry == Entry::Absent) {
        if (mkdir(QFile::encodeName(folder).constData(), 0755) != 0 && errno != EEXIST)
            return refuse(
                folder,
                QStringLiteral("missing and cannot be made: %1").arg(qt_error_string(errno)));
        found = examine(folder, true);
    }
    return found.entry == Entry::Fit || refuse(folder, found.finding);
}

// Clears the file's place of anything but a regular file of root that only
// root can write, then makes a missing file empty with the mode to keep.
bool prepareFile(const QString &file)
{
    const QByteArray path = QFile::encodeName(file);
    const Examined found = examine(file, false);
    if (found.entry == Entry::Unknown)
        return refuse(file, found.finding);
    if (found.entry == Entry::Unfit) {
        const bool folder = S_ISDIR(found.info.st_mode);
        if ((folder ? rmdir(path.constData()) : unlink(path.constData())) != 0)
            return refuse(file,
                          found.finding + (folder ? QStringLiteral(" that is not empty")
                                                  : QStringLiteral(" that cannot be removed")));
        qCWarning(lcDevMode) << "Replacing settings file:" << file << "was"
                             << qPrintable(found.finding);
    }
    if (found.entry != Entry::Fit) {
        // A failure shows in the write that follows.
        const int fd =
            open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FileMode);
        if (fd >= 0)
            close(fd);
    }
    return true;
}

// A daemon killed while it took the file's lock leaves the lock file empty:
// it names no owner, and QSettings would wait for it to grow 30 s old. The
// daemon is the file's only writer, so a lock that names no owner is a
// leftover. (A lock naming a process that has ended is taken over by
// QLockFile itself.)
void removeOwnerlessLock(const QString &lockFile)
{
    QLockFile lock(lockFile);
    qint64 pid = 0;
    QString host;
    QString application;
    if (lock.getLockInfo(&pid, &host, &application))
        return;
    // A lock that cannot be removed is waited for, as any other.
    // cppcheck-suppress ignoredReturnErrorCode
    lock.removeStaleLockFile();
}

// QSettings waits for its lock without end: the lock is taken and let go
// once here first, with a bound. Nothing else in the process writes the file,
// so QSettings then finds it free.
bool awaitLock(const QString &file, int lockWaitMs)
{
    const QString lockFile = file + QStringLiteral(".lock");
    const Examined found = examine(lockFile, false);
    if (found.entry != Entry::Absent) {
        // Not a lock that QLockFile can take or would give up on.
        if (!S_ISREG(found.info.st_mode))
            return refuse(lockFile, found.finding);
        removeOwnerlessLock(lockFile);
    }
    QLockFile probe(lockFile);
    if (probe.tryLock(lockWaitMs)) {
        probe.unlock();
        return true;
    }
    if (probe.error() == QLockFile::LockFailedError)
        return refuse(lockFile, QStringLiteral("held for longer than %1 ms").arg(lockWaitMs));
    return refuse(lockFile, QStringLiteral("not to be made: %1").arg(qt_error_string(errno)));
}
} // namespace

bool SettingsPlace::isTrusted(const QString &file, const QString &organisationFile)
{
    const QString organisationFolder = QFileInfo(organisationFile).absolutePath();
    const bool trusted = trustedEntry(organisationFolder, true) &&
                         trustedEntry(QFileInfo(file).absolutePath(), true) &&
                         trustedEntry(file, false) && trustedEntry(organisationFile, false);
    if (trusted)
        lastReadFinding.clear();
    return trusted;
}

bool SettingsPlace::prepareWrite(const QString &file, int lockWaitMs)
{
    return prepareFolder(QFileInfo(file).absolutePath()) && prepareFile(file) &&
           awaitLock(file, lockWaitMs);
}

bool SettingsPlace::settle(const QString &file)
{
    const int fd =
        open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat info = {};
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777 & ~FileMode))
            fchmod(fd, info.st_mode & FileMode);
        close(fd);
    }
    const QString folder = QFileInfo(file).absolutePath();
    const int folderFd =
        open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        qCWarning(lcDevMode) << "Failed to open settings folder" << folder << ":"
                             << qPrintable(qt_error_string(errno));
        return false;
    }
    const bool flushed = fsync(folderFd) == 0;
    if (!flushed)
        qCWarning(lcDevMode) << "Failed to flush settings folder" << folder << ":"
                             << qPrintable(qt_error_string(errno));
    close(folderFd);
    return flushed;
}
