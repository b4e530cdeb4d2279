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
constexpr mode_t OthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t FileMode = 0644;

enum class Entry { Absent, Fit, Unfit };

// What stands at `path`, judged without following a link: `expectFolder`
// asks for a directory, otherwise a regular file; either owned by root and
// writable by no one else. `finding` says what was found when it is unfit.
Entry examine(const QString &path, bool expectFolder, QString *finding, struct stat *found)
{
    struct stat &info = *found;
    info = {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT ? Entry::Absent : Entry::Unfit;
    if (S_ISLNK(info.st_mode))
        *finding = QStringLiteral("a symbolic link");
    else if (S_ISDIR(info.st_mode) != expectFolder)
        *finding = S_ISDIR(info.st_mode)   ? QStringLiteral("a directory")
                   : S_ISREG(info.st_mode) ? QStringLiteral("a regular file")
                                           : QStringLiteral("a special file");
    else if (!expectFolder && !S_ISREG(info.st_mode))
        *finding = QStringLiteral("a special file");
    else if (info.st_uid != 0)
        *finding = QStringLiteral("owned by user %1").arg(info.st_uid);
    else if (info.st_mode & OthersWrite)
        *finding = QStringLiteral("writable by others than root (mode %1)")
                       .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else
        return Entry::Fit;
    return Entry::Unfit;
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
    QString finding;
    struct stat info = {};
    if (examine(path, expectFolder, &finding, &info) != Entry::Unfit)
        return true;
    warnOnce(path, finding.isEmpty() ? QStringLiteral("not readable") : finding);
    return false;
}

// The folder as root's own; made when missing.
bool prepareFolder(const QString &folder)
{
    QString finding;
    struct stat info = {};
    Entry entry = examine(folder, true, &finding, &info);
    if (entry == Entry::Absent) {
        if (mkdir(QFile::encodeName(folder).constData(), 0755) != 0 && errno != EEXIST)
            return false;
        entry = examine(folder, true, &finding, &info);
    }
    if (entry == Entry::Fit)
        return true;
    return finding.isEmpty() ? false : refuse(folder, finding);
}

// Clears the file's place of anything but a regular file of root that only
// root can write, then makes a missing file empty with the mode to keep.
bool prepareFile(const QString &file)
{
    const QByteArray path = QFile::encodeName(file);
    QString finding;
    struct stat info = {};
    Entry entry = examine(file, false, &finding, &info);
    if (entry == Entry::Unfit) {
        if (finding.isEmpty())
            return false;
        const bool folder = S_ISDIR(info.st_mode);
        if ((folder ? rmdir(path.constData()) : unlink(path.constData())) != 0)
            return refuse(file, finding + (folder ? QStringLiteral(" that is not empty")
                                                  : QStringLiteral(" that cannot be removed")));
        qCWarning(lcDevMode) << "Replacing settings file:" << file << "was" << qPrintable(finding);
        entry = Entry::Absent;
    }
    if (entry == Entry::Absent) {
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
    QString finding;
    struct stat info = {};
    if (examine(lockFile, false, &finding, &info) != Entry::Absent) {
        // Not a lock that QLockFile can take or would give up on.
        if (!S_ISREG(info.st_mode))
            return refuse(lockFile, finding.isEmpty() ? QStringLiteral("not readable") : finding);
        removeOwnerlessLock(lockFile);
    }
    QLockFile probe(lockFile);
    if (probe.tryLock(lockWaitMs)) {
        probe.unlock();
        return true;
    }
    if (probe.error() == QLockFile::LockFailedError)
        return refuse(lockFile, QStringLiteral("held for longer than %1 ms").arg(lockWaitMs));
    return false;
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

void SettingsPlace::restrictMode(const QString &file)
{
    const int fd =
        open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info = {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777 & ~FileMode))
        fchmod(fd, info.st_mode & FileMode);
    close(fd);
}
