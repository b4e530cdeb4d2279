#include "preload.h"

#include "logging.h"
#include "system.h"

#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString Home = QStringLiteral("/home/defaultuser");
const QStringList PermissionsFolder{QStringLiteral(".local"), QStringLiteral("share"),
                                    QStringLiteral("pravix")};
const QString PermissionsFile = QStringLiteral("permission.local");
const QByteArray PermissionsContent =
    QByteArrayLiteral("env LD_PRELOAD=/usr/lib/libpravix-driver-hook.so\n");

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int NewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int NewFileAttempts = 16;

QByteArray encoded(const QString &name)
{
    return name.toLocal8Bit();
}
} // namespace

UserFolder::UserFolder(const QString &home, const QStringList &components)
{
    // Only root can put something in place of the home folder itself; the
    // user controls what lies inside it.
    m_fd = open(encoded(home).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat homeInfo = {};
    if (m_fd < 0 || fstat(m_fd, &homeInfo) != 0) {
        m_error = errno;
        m_failure = m_error == ENOENT ? NoFolder : Unreachable;
        return;
    }
    for (const QString &name : components) {
        // Each step goes down from the folder the step before opened.
        // cppcheck-suppress useStlAlgorithm
        if (!descend(name, homeInfo.st_uid, homeInfo.st_gid))
            return;
    }
}

UserFolder::~UserFolder()
{
    if (m_fd >= 0)
        close(m_fd);
}

// Opens the folder `name` in the current one, creating it when it is missing.
bool UserFolder::descend(const QString &name, uid_t owner, gid_t group)
{
    const QByteArray entry = encoded(name);
    bool created = false;
    int next = openat(m_fd, entry.constData(), FolderFlags);
    if (next < 0 && errno == ENOENT) {
        if (mkdirat(m_fd, entry.constData(), 0777) == 0)
            created = true;
        else if (errno != EEXIST) {
            fail(errno, name);
            return false;
        }
        next = openat(m_fd, entry.constData(), FolderFlags);
    }
    if (next < 0) {
        fail(errno, name);
        return false;
    }
    // Owned by the user like the home folder; what was opened is what was made
    // unless the user replaced it meanwhile, and then it is theirs anyway.
    if (created && fchown(next, owner, group) != 0) {
        fail(errno, name);
        close(next);
        return false;
    }
    close(m_fd);
    m_fd = next;
    return true;
}

// Records why the walk stopped at `name`, after looking at what stands there.
void UserFolder::fail(int error, const QString &name)
{
    m_error = error;
    struct stat info = {};
    if (fstatat(m_fd, encoded(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        m_failure = errno == ENOENT ? NoFolder : Unreachable;
    else if (S_ISLNK(info.st_mode))
        m_failure = LinkInPath;
    else if (!S_ISDIR(info.st_mode))
        m_failure = NoFolder;
    else
        m_failure = Unreachable;
    close(m_fd);
    m_fd = -1;
}

bool UserFolder::replaceFile(const QString &name, const QByteArray &content, int *error) const
{
    if (m_failure != NoFailure) {
        *error = m_error;
        return false;
    }
    QByteArray temporary;
    int file = -1;
    for (int attempt = 0; file < 0 && attempt < NewFileAttempts; ++attempt) {
        temporary = encoded(QLatin1Char('.') + name + QLatin1Char('.')) +
                    QByteArray::number(QRandomGenerator::global()->generate(), 16);
        file = openat(m_fd, temporary.constData(), NewFileFlags, 0666);
        if (file < 0 && errno != EEXIST)
            break;
    }
    if (file < 0) {
        *error = errno;
        return false;
    }
    // As with any opened file, the outcome of the write is not looked at.
    for (qsizetype written = 0; written < content.size();) {
        const ssize_t count = write(file, content.constData() + written, content.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += count;
    }
    close(file);
    if (renameat(m_fd, temporary.constData(), m_fd, encoded(name).constData()) != 0) {
        *error = errno;
        unlinkat(m_fd, temporary.constData(), 0);
        return false;
    }
    return true;
}

bool UserFolder::removeFile(const QString &name) const
{
    if (m_failure == NoFolder)
        return true;
    if (m_failure != NoFailure)
        return false;
    return unlinkat(m_fd, encoded(name).constData(), 0) == 0 || errno == ENOENT;
}

// Grants the UI test tool its preload by writing the permissions file, and
// withdraws it by removing the file. The user owns the folder, so nothing in
// it is followed or written through.
bool System::setAutoTestPreload(bool enable)
{
    const UserFolder folder(Home, PermissionsFolder);
    if (folder.failure() != UserFolder::NoFailure)
        qCWarning(lcSystem) << "Failed to create permissions directory";

    if (!enable)
        return folder.removeFile(PermissionsFile);

    int error = 0;
    if (!folder.replaceFile(PermissionsFile, PermissionsContent, &error)) {
        qCDebug(lcSystem) << "Unable to create permssions file:" << qt_error_string(error);
        return false;
    }
    return true;
}
