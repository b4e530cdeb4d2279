/*
 * Lists, measures and deletes folder trees through open descriptors. FolderPath keeps the chain of
 * folders from the top to the current one, and walkContents drives it in step with its own stack
 * of listings: a successful enter goes with a push, a leave with a pop. removeTree, treeSize and
 * entryCount supply the callbacks that work on the entries. Device and inode together identify a
 * folder, which is how the way back up is verified.
 */
#include "folder.h"

#include <QSet>

#include <cerrno>

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

namespace fs {

namespace {

// Levels of a walk kept open besides its top.
constexpr size_t HeldLevels = 8;

mode_t typeOf(unsigned char directoryType)
{
    switch (directoryType) {
    case DT_DIR:
        return S_IFDIR;
    case DT_REG:
        return S_IFREG;
    case DT_LNK:
        return S_IFLNK;
    case DT_FIFO:
        return S_IFIFO;
    case DT_SOCK:
        return S_IFSOCK;
    case DT_CHR:
        return S_IFCHR;
    case DT_BLK:
        return S_IFBLK;
    default:
        return 0;
    }
}

} // namespace

bool lookUp(int directoryFd, Entry *entry)
{
    if (fstatat(directoryFd, entry->name.constData(), &entry->info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    entry->type = entry->info.st_mode & S_IFMT;
    return true;
}

// Every entry of a folder but "." and "..", with its type.
bool listDirectory(int directoryFd, std::vector<Entry> *entries)
{
    // closedir() also closes the descriptor under the stream, so the stream gets a duplicate and
    // the caller's stays open.
    const int copy = fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    DIR *directory = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!directory) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    // A duplicate shares its read position with the original; without the rewind, a second listing
    // through the same descriptor would start at the end and come out empty.
    rewinddir(directory);
    bool ok = true;
    for (;;) {
        // readdir() returns null both at the end and on failure, and only a changed errno tells
        // them apart.
        errno = 0;
        const dirent *item = readdir(directory);
        if (!item) {
            ok = errno == 0;
            break;
        }
        if (qstrcmp(item->d_name, ".") == 0 || qstrcmp(item->d_name, "..") == 0)
            continue;
        Entry entry{QByteArray(item->d_name), typeOf(item->d_type), {}};
        // File systems that report no type leave 0 here. An entry deleted before the look-up is
        // left out rather than failing the whole listing.
        if (entry.type == 0 && !lookUp(directoryFd, &entry)) {
            if (errno == ENOENT)
                continue;
            ok = false;
            break;
        }
        entries->push_back(std::move(entry));
    }
    closedir(directory);
    return ok;
}

Fd openDirectory(int directoryFd, const char *name)
{
    return Fd(openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

QByteArray readLink(int directoryFd, const char *name)
{
    QByteArray content(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = readlinkat(directoryFd, name, content.data(), content.size());
    // readlinkat() cuts a long content without an error, so one that fills the buffer counts as
    // unreadable.
    if (length < 0 || length >= content.size())
        return QByteArray();
    content.truncate(int(length));
    return content;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

bool identify(int fd, FileId *id)
{
    struct stat info = {};
    if (fstat(fd, &info) != 0)
        return false;
    *id = idOf(info);
    return true;
}

} // namespace

FolderPath::FolderPath(Fd top)
{
    FileId seen;
    if (top.valid() && identify(top.get(), &seen))
        m_levels.push_back({seen, std::move(top)});
}

bool FolderPath::enter(const QByteArray &name, const FileId *expected)
{
    if (!valid())
        return false;
    Fd folder = openDirectory(fd(), name.constData());
    FileId seen;
    if (!folder.valid() || !identify(folder.get(), &seen))
        return false;
    if (expected && !(seen == *expected)) {
        errno = ESTALE; // another folder has the name now
        return false;
    }
    m_levels.push_back({seen, std::move(folder)});
    letGoOfOldLevels();
    return true;
}

bool FolderPath::leave()
{
    if (m_levels.size() < 2 || !valid())
        return false;
    Level &parent = m_levels[m_levels.size() - 2];
    if (!parent.fd.valid()) {
        Fd reopened(openat(fd(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        FileId seen;
        if (!reopened.valid() || !identify(reopened.get(), &seen) || !(seen == parent.id)) {
            // The folder was moved away meanwhile: start again from the top.
            m_levels.resize(1);
            return false;
        }
        parent.fd = std::move(reopened);
    }
    m_levels.pop_back();
    return true;
}

void FolderPath::letGoOfOldLevels()
{
    // With 10 levels, index 10 - 8 - 1 = 1 is closed, leaving the top and indexes 2 to 9 open. The
    // top is spared because the size is at least 10 here, and one closing per call is enough since
    // enter() adds one level at a time.
    if (m_levels.size() > HeldLevels + 1)
        m_levels[m_levels.size() - HeldLevels - 1].fd = Fd();
}

namespace {

// Visits every entry below the folder `path` is in, folders before their
// contents, with a stack of its own instead of recursion, so that any depth
// takes the same room on the thread's stack. `visit(folderFd, entry)` answers
// whether to go into the entry (a folder); `done(folderFd, entry, ok)` comes
// after a folder's contents, back in the folder that holds it, `ok` telling
// whether all went well below it. False when a folder could not be listed,
// entered or left.
template<typename Visit, typename Done> bool walkContents(FolderPath &path, Visit visit, Done done)
{
    struct Level
    {
        std::vector<Entry> entries;
        size_t next = 0;
        bool ok = true;
    };
    std::vector<Level> levels(1);
    levels.back().ok = listDirectory(path.fd(), &levels.back().entries);
    for (;;) {
        Level &level = levels.back();
        if (level.next < level.entries.size()) {
            Entry &entry = level.entries[level.next];
            if (!visit(path.fd(), entry)) {
                ++level.next;
            } else if (!path.enter(entry.name)) {
                level.ok = false;
                ++level.next;
            } else {
                Level inner;
                inner.ok = listDirectory(path.fd(), &inner.entries);
                // The push may move the levels in memory, so `level` and `entry` must not be used
                // after it. `next` still points at this folder, so that `done` gets the right
                // entry on the way back.
                levels.push_back(std::move(inner));
            }
            continue;
        }
        const bool ok = level.ok;
        levels.pop_back();
        if (levels.empty())
            return ok;
        // After a failed leave() the path no longer matches `levels`, so the walk cannot go on.
        if (!path.leave())
            return false;
        Level &outer = levels.back();
        // `done` stands first so that it runs even when something earlier at this level failed.
        outer.ok = done(path.fd(), outer.entries[outer.next], ok) && outer.ok;
        ++outer.next;
    }
}

} // namespace

bool removeTree(int directoryFd, const QByteArray &name)
{
    FolderPath path(openDirectory(directoryFd, name.constData()));
    if (!path.valid())
        return false;
    bool removed = true;
    const bool walked = walkContents(
        path,
        [&](int folder, const Entry &entry) {
            if (entry.type == S_IFDIR)
                return true;
            // The unlink stands left of && so that one failure does not keep the remaining files
            // from being tried.
            removed = unlinkat(folder, entry.name.constData(), 0) == 0 && removed;
            return false;
        },
        [](int folder, const Entry &entry, bool ok) {
            return ok && unlinkat(folder, entry.name.constData(), AT_REMOVEDIR) == 0;
        });
    // `done` is not called for the top folder itself, which is why it is removed here.
    return walked && removed && unlinkat(directoryFd, name.constData(), AT_REMOVEDIR) == 0;
}

void removeEntry(int directoryFd, const Entry &entry)
{
    if (entry.type == S_IFDIR)
        removeTree(directoryFd, entry.name);
    else
        unlinkat(directoryFd, entry.name.constData(), 0);
}

qint64 treeSize(int directoryFd)
{
    FolderPath path(Fd(fcntl(directoryFd, F_DUPFD_CLOEXEC, 0)));
    if (!path.valid())
        return 0;
    // Each file with several names once, by the first name found.
    QSet<FileId> counted;
    qint64 size = 0;
    walkContents(
        path,
        [&](int folder, Entry &entry) {
            if (!lookUp(folder, &entry))
                return false;
            // A folder's link count can exceed 1 through its subfolders alone, so folders skip
            // this test.
            if (entry.info.st_nlink > 1 && entry.type != S_IFDIR) {
                const FileId id = idOf(entry.info);
                if (counted.contains(id))
                    return false;
                counted.insert(id);
            }
            // st_blocks counts units of 512 bytes whatever the block size of the file system: 8
            // blocks are 4096 bytes, and holes in a sparse file add nothing.
            size += qint64(entry.info.st_blocks) * 512;
            return entry.type == S_IFDIR;
        },
        [](int, const Entry &, bool) { return true; });
    return size;
}

// Counts names, not files: one file with two names below the folder adds 2 here but its size only
// once in treeSize(). Folders that cannot be opened add nothing.
qint64 entryCount(int directoryFd)
{
    FolderPath path(Fd(fcntl(directoryFd, F_DUPFD_CLOEXEC, 0)));
    qint64 count = 0;
    if (path.valid())
        walkContents(
            path,
            [&](int, const Entry &entry) {
                count += entry.type == S_IFDIR ? 0 : 1;
                return entry.type == S_IFDIR;
            },
            [](int, const Entry &, bool) { return true; });
    return count;
}

} // namespace fs
