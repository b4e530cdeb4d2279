/*
 * Lists, measures, creates and removes folder trees through open descriptors. listDirectory() is
 * the base: removeContents() and treeSize() walk its entries and recurse through openDirectory(),
 * whose default flag refuses a link as the last name. makePath() and removeTree() start from a
 * root and a device path. Nothing is kept between calls, and removeTree() and treeSize() report no
 * failure.
 */
#include "folder.h"

#include "devicepath.h"

#include <cerrno>

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

using DevicePath::hostPath;

namespace {

// Gives 0 for a type that the file system did not report; listDirectory() then settles it with
// lookUp().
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

bool removeContents(int directoryFd)
{
    std::vector<Entry> entries;
    bool ok = listDirectory(directoryFd, &entries);
    for (const Entry &entry : entries) {
        const bool isDirectory = entry.type == S_IFDIR;
        if (isDirectory) {
            const Fd child = openDirectory(directoryFd, entry.name.constData());
            ok = child.valid() && removeContents(child.get()) && ok;
        }
        // `ok` comes last so that the removal runs even after an earlier failure. The child is
        // emptied first because AT_REMOVEDIR takes only empty folders.
        ok = unlinkat(directoryFd, entry.name.constData(), isDirectory ? AT_REMOVEDIR : 0) == 0 &&
             ok;
    }
    return ok;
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
    // closedir() closes the descriptor it works on, so a duplicate keeps the caller's open.
    const int copy = fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    DIR *directory = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!directory) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    // The duplicate shares its read position with the original, so a folder listed before would
    // otherwise seem empty.
    rewinddir(directory);
    bool ok = true;
    for (;;) {
        // readdir() returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent *item = readdir(directory);
        if (!item) {
            ok = errno == 0;
            break;
        }
        if (qstrcmp(item->d_name, ".") == 0 || qstrcmp(item->d_name, "..") == 0)
            continue;
        Entry entry{QByteArray(item->d_name), typeOf(item->d_type), {}};
        if (entry.type == 0 && !lookUp(directoryFd, &entry)) {
            // The entry vanished between readdir() and the lookup, which is no failure.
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

Fd openDirectory(int directoryFd, const char *name, int flags)
{
    return Fd(openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
}

QByteArray readLink(int directoryFd, const char *name)
{
    QByteArray content(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = readlinkat(directoryFd, name, content.data(), content.size());
    // A length equal to the buffer may mean that the content was cut off, so it is refused too.
    if (length < 0 || length >= content.size())
        return QByteArray();
    content.truncate(int(length));
    return content;
}

// Like `mkdir -p`: opens a device path's folder, creating what is missing.
Fd makePath(const QByteArray &root, const QByteArray &devicePath, bool *existed)
{
    Fd directory = openDirectory(AT_FDCWD, hostPath(root, "/").constData(), 0);
    *existed = true;
    // With only `a` present, the components `a` and `b` set `existed` to true and then false; with
    // no components it stays true.
    for (const QByteArray &part : DevicePath::components(devicePath)) {
        if (!directory.valid())
            break;
        *existed = mkdirat(directory.get(), part.constData(), 0755) != 0;
        if (*existed && errno != EEXIST)
            return Fd();
        directory = openDirectory(directory.get(), part.constData(), 0);
    }
    return directory;
}

Fd makePath(const QByteArray &root, const QByteArray &devicePath)
{
    bool existed = false;
    return makePath(root, devicePath, &existed);
}

// Like `rm -rf` on a device path.
void removeTree(const QByteArray &root, const QByteArray &devicePath)
{
    const QByteArray path = hostPath(root, devicePath);
    const Fd directory = openDirectory(AT_FDCWD, path.constData());
    if (directory.valid() && removeContents(directory.get()))
        unlinkat(AT_FDCWD, path.constData(), AT_REMOVEDIR);
}

// Folders add only their contents: a 10-byte file beside a subfolder holding a 5-byte one gives
// 15. A subfolder that cannot be opened adds 0.
qint64 treeSize(int directoryFd)
{
    std::vector<Entry> entries;
    listDirectory(directoryFd, &entries);
    qint64 size = 0;
    for (Entry &entry : entries) {
        if (entry.type == S_IFDIR) {
            const Fd child = openDirectory(directoryFd, entry.name.constData());
            size += child.valid() ? treeSize(child.get()) : 0;
        } else if (lookUp(directoryFd, &entry)) {
            size += entry.info.st_size;
        }
    }
    return size;
}
