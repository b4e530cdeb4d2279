#include "userfolder.h"

#include "accounts.h"
#include "system/fs/folder.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using fs::Entry;
using fs::Fd;
using fs::listDirectory;
using fs::writeAll;

namespace {
constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int NewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int NewFileAttempts = 16;
// Temporary files are named ".<name>.<random number in lower-case hex>".
constexpr int MaxTemporarySuffixLength = 8;

QByteArray encoded(const QString &name)
{
    return name.toLocal8Bit();
}

QByteArray temporaryPrefix(const QByteArray &name)
{
    return '.' + name + '.';
}

QByteArray newTemporaryName(const QByteArray &name)
{
    return temporaryPrefix(name) + QByteArray::number(QRandomGenerator::global()->generate(), 16);
}

// While it lives, the calling thread reaches the file system with the ids
// given, and with none of root's rights over files. Linux keeps these ids for
// each thread, so the daemon's other threads stay root meanwhile. Setting
// them needs CAP_SETUID and CAP_SETGID.
class FileSystemIds
{
public:
    FileSystemIds(uid_t uid, gid_t gid)
    {
        setfsgid(gid);
        setfsuid(uid);
        m_taken = currentUid() == uid && currentGid() == gid;
    }
    ~FileSystemIds()
    {
        const int error = errno;
        setfsuid(geteuid());
        setfsgid(getegid());
        // Going back to the effective ids is always allowed. Should it fail
        // even so, the main thread would go on as the user: end the process
        // rather than that.
        if (currentUid() != geteuid() || currentGid() != getegid())
            std::abort();
        errno = error;
    }
    FileSystemIds(const FileSystemIds &) = delete;
    FileSystemIds &operator=(const FileSystemIds &) = delete;

    // Whether the ids are in force; they are not without the capabilities.
    bool taken() const { return m_taken; }

private:
    // An id that is no valid one changes nothing and returns the current.
    static uid_t currentUid() { return uid_t(setfsuid(uid_t(-1))); }
    static gid_t currentGid() { return gid_t(setfsgid(gid_t(-1))); }

    bool m_taken = false;
};

bool isTemporaryName(const QByteArray &name, const QByteArray &entry)
{
    const QByteArray prefix = temporaryPrefix(name);
    const int suffixLength = entry.size() - prefix.size();
    if (suffixLength < 1 || suffixLength > MaxTemporarySuffixLength || !entry.startsWith(prefix))
        return false;
    return std::all_of(entry.cbegin() + prefix.size(), entry.cend(), [](char digit) {
        return (digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f');
    });
}
} // namespace

UserFolder::UserFolder(const QString &home, const QString &user, const QStringList &components)
{
    // The folder holding the home is root's; the home and everything in it
    // are taken without following links.
    const int split = home.lastIndexOf(QLatin1Char('/'));
    m_path = split > 0 ? home.left(split) : QString();
    m_fd = Fd(open(m_path.isEmpty() ? "/" : encoded(m_path).constData(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_fd.valid()) {
        m_error = errno;
        m_failure = m_error == ENOENT ? NoFolder : Unreachable;
        m_failedPath = m_path;
        return;
    }
    if (!descend(home.mid(split + 1), userOwner(user), RootForOwner))
        return;

    struct stat homeInfo = {};
    if (fstat(m_fd.get(), &homeInfo) != 0) {
        fail(errno, QString());
        return;
    }
    const Owner homeOwner{homeInfo.st_uid, homeInfo.st_gid};
    for (const QString &name : components) {
        // Each step goes down from the folder the step before opened.
        bool made = false;
        // cppcheck-suppress useStlAlgorithm
        if (!descend(name, homeOwner, TheOwner, &made) || !checkOwner(homeOwner.uid, made))
            return;
    }
}

UserFolder::Owner UserFolder::userOwner(const QString &user)
{
    Owner owner;
    if (!userIds(user, &owner.uid, &owner.gid))
        return Owner();
    return owner;
}

// Opens the folder `name` in the current one, making it for `owner` when it
// is missing, but never in a folder that the home's owner does not own.
bool UserFolder::descend(const QString &name, Owner owner, Maker maker, bool *made)
{
    const QByteArray entry = encoded(name);
    bool created = false;
    Fd next(openat(m_fd.get(), entry.constData(), FolderFlags));
    if (!next.valid() && errno == ENOENT) {
        if (!m_foreignFolder.isEmpty()) {
            fail(EPERM, name);
            return false;
        }
        if (makeFolder(entry, owner, maker))
            created = true;
        else if (errno != EEXIST) {
            fail(errno, name);
            return false;
        }
        next = Fd(openat(m_fd.get(), entry.constData(), FolderFlags));
    }
    if (!next.valid()) {
        fail(errno, name);
        return false;
    }
    // Only root can change the folder that root made this one in, so the one
    // opened is the one made.
    if (created && maker == RootForOwner && (owner.uid != uid_t(-1) || owner.gid != gid_t(-1)) &&
        fchown(next.get(), owner.uid, owner.gid) != 0) {
        fail(errno, name);
        return false;
    }
    m_fd = std::move(next);
    m_path += QLatin1Char('/') + name;
    if (made)
        *made = created;
    return true;
}

// Makes the folder `entry` in the current one; false with errno set.
bool UserFolder::makeFolder(const QByteArray &entry, Owner owner, Maker maker) const
{
    std::optional<FileSystemIds> ids;
    if (maker == TheOwner && (owner.uid != geteuid() || owner.gid != getegid())) {
        ids.emplace(owner.uid, owner.gid);
        if (!ids->taken()) {
            errno = EPERM;
            return false;
        }
    }
    return mkdirat(m_fd.get(), entry.constData(), 0777) == 0;
}

// Notes the folder just opened when neither `owner` nor root owns it. Only
// root and the owner can change a folder of theirs, and it is held by its
// descriptor from now on: a root folder that an older version made in the
// path is as safe to write into as the owner's own. A folder that the walk
// `made` with the owner's ids and that is someone else's now, root's
// included, was swapped in after its making.
bool UserFolder::checkOwner(uid_t owner, bool made)
{
    struct stat info = {};
    if (fstat(m_fd.get(), &info) != 0) {
        fail(errno, QString());
        return false;
    }
    const bool trusted = info.st_uid == owner || (info.st_uid == 0 && !made);
    if (!trusted && m_foreignFolder.isEmpty())
        m_foreignFolder = m_path;
    return true;
}

// Records why the walk stopped at `name` (the current folder itself when it
// is empty), after looking at what stands there.
void UserFolder::fail(int error, const QString &name)
{
    m_error = error;
    m_failedPath = name.isEmpty() ? m_path : m_path + QLatin1Char('/') + name;
    struct stat info = {};
    if (name.isEmpty() ||
        fstatat(m_fd.get(), encoded(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        m_failure = !name.isEmpty() && errno == ENOENT ? NoFolder : Unreachable;
    else if (S_ISLNK(info.st_mode))
        m_failure = LinkInPath;
    else if (!S_ISDIR(info.st_mode))
        m_failure = NoFolder;
    else
        m_failure = Unreachable;
    m_fd = Fd();
}

// Removes what a write cut short by a crash left: entries of the folder named
// exactly as replaceFile names its temporary files for `name`.
void UserFolder::removeTemporaryFiles(const QByteArray &name) const
{
    // What could be listed is removed, even when the listing broke off.
    std::vector<Entry> entries;
    listDirectory(m_fd.get(), &entries);
    for (const Entry &entry : entries) {
        if (isTemporaryName(name, entry.name))
            unlinkat(m_fd.get(), entry.name.constData(), 0);
    }
}

bool UserFolder::replaceFile(const QString &name, const QByteArray &content, int *error) const
{
    if (m_failure != NoFailure || !m_foreignFolder.isEmpty()) {
        *error = m_failure != NoFailure ? m_error : EPERM;
        return false;
    }
    const QByteArray target = encoded(name);
    removeTemporaryFiles(target);

    QByteArray temporary;
    Fd file;
    for (int attempt = 0; !file.valid() && attempt < NewFileAttempts; ++attempt) {
        temporary = newTemporaryName(target);
        file = Fd(openat(m_fd.get(), temporary.constData(), NewFileFlags, 0666));
        if (!file.valid() && errno != EEXIST)
            break;
    }
    if (!file.valid()) {
        *error = errno;
        return false;
    }
    // The rename comes only after the whole content is on the disk.
    int writeError = 0;
    if (writeAll(file.get(), content.constData(), content.size()) != content.size() ||
        fsync(file.get()) != 0)
        writeError = errno;
    if (!file.close() && writeError == 0)
        writeError = errno;
    if (writeError == 0 &&
        renameat(m_fd.get(), temporary.constData(), m_fd.get(), target.constData()) != 0)
        writeError = errno;
    if (writeError != 0) {
        unlinkat(m_fd.get(), temporary.constData(), 0);
        *error = writeError;
        return false;
    }
    // The new name is on the disk before the write counts as done; a grant
    // that may not outlast a power cut is taken back.
    if (!syncFolder()) {
        *error = errno;
        unlinkat(m_fd.get(), target.constData(), 0);
        return false;
    }
    return true;
}

bool UserFolder::syncFolder() const
{
    return fsync(m_fd.get()) == 0;
}

bool UserFolder::removeFile(const QString &name) const
{
    if (m_failure == NoFolder)
        return true;
    if (m_failure != NoFailure)
        return false;
    const QByteArray target = encoded(name);
    removeTemporaryFiles(target);
    // Withdrawn only once the removal is on the disk.
    return (unlinkat(m_fd.get(), target.constData(), 0) == 0 || errno == ENOENT) && syncFolder();
}
