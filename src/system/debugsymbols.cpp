#include "debugsymbols.h"

#include "logging.h"

#include <QByteArrayList>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <array>
#include <atomic>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const QByteArray HomeBase = QByteArrayLiteral("/home/.system");
const QByteArray LibraryTree = QByteArrayLiteral("/usr/lib/debug");
const QByteArray SourceTree = QByteArrayLiteral("/usr/src/debug");
const QByteArray Marker = QByteArrayLiteral(".dummy");
// Room kept free on the root file system when moving back.
const qint64 ReservedRoom = 314572800;
// A file being copied carries this name until it is complete.
const QByteArray PartialPrefix = QByteArrayLiteral(".devmode-partial-");
const size_t CopyChunk = size_t(1) << 30;
const size_t BufferSize = size_t(1) << 20;

class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

// ---- Device paths ----

// Where a device path lies on this machine.
QByteArray hostPath(const QByteArray &root, const QByteArray &devicePath)
{
    QByteArray base = root;
    while (base.endsWith('/'))
        base.chop(1);
    return base + devicePath;
}

// The components of an absolute path, "." and ".." resolved by name.
QByteArrayList components(const QByteArray &path)
{
    QByteArrayList parts;
    for (const QByteArray &part : path.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts << part;
    }
    return parts;
}

QByteArray cleanPath(const QByteArray &path)
{
    return '/' + components(path).join('/');
}

QByteArray childPath(const QByteArray &directory, const QByteArray &name)
{
    return cleanPath(directory + '/' + name);
}

QByteArray parentPath(const QByteArray &path)
{
    return cleanPath(path + "/..");
}

QByteArray relativePath(const QByteArray &fromDirectory, const QByteArray &to)
{
    const QByteArrayList from = components(fromDirectory);
    const QByteArrayList dest = components(to);
    int common = 0;
    while (common < from.size() && common < dest.size() && from[common] == dest[common])
        ++common;
    QByteArrayList parts;
    for (int i = common; i < from.size(); ++i)
        parts << "..";
    for (int i = common; i < dest.size(); ++i)
        parts << dest[i];
    return parts.isEmpty() ? QByteArrayLiteral(".") : parts.join('/');
}

bool liesIn(const QByteArray &path, const QByteArray &tree)
{
    return path == tree || path.startsWith(tree + '/');
}

// The absolute device path a link's content names, taken from the folder
// that holds the link.
QByteArray absoluteTarget(const QByteArray &linkDirectory, const QByteArray &content)
{
    return content.startsWith('/') ? cleanPath(content) : childPath(linkDirectory, content);
}

// Where a link should point once the trees have moved, so that it names the
// same file as before: a target inside a tree being moved follows that tree
// (whatever the link's name), any other target stays as it is.
QByteArray movedLinkTarget(const QByteArray &target, bool toHome)
{
    for (const QByteArray &tree : {LibraryTree, SourceTree}) {
        const QByteArray from = toHome ? tree : HomeBase + tree;
        const QByteArray to = toHome ? HomeBase + tree : tree;
        if (liesIn(target, from))
            return to + target.mid(from.size());
    }
    return target;
}

QByteArray readLink(int directoryFd, const char *name)
{
    QByteArray content(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = readlinkat(directoryFd, name, content.data(), content.size());
    if (length < 0 || length >= content.size())
        return QByteArray();
    content.truncate(int(length));
    return content;
}

// ---- Folders ----

struct Entry
{
    QByteArray name;
    struct stat info;
};

// Every entry of a folder but "." and "..", as lstat sees it.
bool listDirectory(int directoryFd, std::vector<Entry> *entries)
{
    const int copy = fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    DIR *directory = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!directory) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    rewinddir(directory);
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent *item = readdir(directory);
        if (!item) {
            ok = errno == 0;
            break;
        }
        if (qstrcmp(item->d_name, ".") == 0 || qstrcmp(item->d_name, "..") == 0)
            continue;
        Entry entry{QByteArray(item->d_name), {}};
        if (fstatat(directoryFd, item->d_name, &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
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

Fd openDirectory(int directoryFd, const char *name, int flags = O_NOFOLLOW)
{
    return Fd(openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags));
}

// Like `mkdir -p`: opens a device path's folder, creating what is missing.
Fd makePath(const QByteArray &root, const QByteArray &devicePath, bool *existed)
{
    Fd directory = openDirectory(AT_FDCWD, hostPath(root, "/").constData(), 0);
    *existed = true;
    for (const QByteArray &part : components(devicePath)) {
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

bool removeContents(int directoryFd)
{
    std::vector<Entry> entries;
    bool ok = listDirectory(directoryFd, &entries);
    for (const Entry &entry : entries) {
        const bool isDirectory = S_ISDIR(entry.info.st_mode);
        if (isDirectory) {
            const Fd child = openDirectory(directoryFd, entry.name.constData());
            ok = child.valid() && removeContents(child.get()) && ok;
        }
        ok = unlinkat(directoryFd, entry.name.constData(), isDirectory ? AT_REMOVEDIR : 0) == 0 && ok;
    }
    return ok;
}

// Like `rm -rf` on a device path.
void removeTree(const QByteArray &root, const QByteArray &devicePath)
{
    const QByteArray path = hostPath(root, devicePath);
    const Fd directory = openDirectory(AT_FDCWD, path.constData());
    if (directory.valid() && removeContents(directory.get()))
        unlinkat(AT_FDCWD, path.constData(), AT_REMOVEDIR);
}

qint64 treeSize(int directoryFd)
{
    std::vector<Entry> entries;
    listDirectory(directoryFd, &entries);
    qint64 size = 0;
    for (const Entry &entry : entries) {
        if (S_ISDIR(entry.info.st_mode)) {
            const Fd child = openDirectory(directoryFd, entry.name.constData());
            size += child.valid() ? treeSize(child.get()) : 0;
        } else {
            size += entry.info.st_size;
        }
    }
    return size;
}

qint64 availableBytes(const QByteArray &root)
{
    struct statvfs info {};
    if (statvfs(hostPath(root, "/").constData(), &info) != 0)
        return 0;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

// ---- Copying entries ----

bool isPartialCopy(const QByteArray &name)
{
    return name.startsWith(PartialPrefix);
}

// A temporary name that no other copy of this process uses.
QByteArray partialName()
{
    static std::atomic<unsigned> counter{0};
    return PartialPrefix + QByteArray::number(getpid()) + '-' + QByteArray::number(counter++);
}

// A partial copy is a file, link or special file, or a folder made empty.
void removePartial(int directoryFd, const char *name)
{
    if (unlinkat(directoryFd, name, 0) != 0 && errno == EISDIR)
        unlinkat(directoryFd, name, AT_REMOVEDIR);
}

// Removes what an interrupted move left half-made in a folder.
void removePartialCopies(int directoryFd)
{
    std::vector<Entry> entries;
    listDirectory(directoryFd, &entries);
    for (const Entry &entry : entries) {
        if (isPartialCopy(entry.name))
            removePartial(directoryFd, entry.name.constData());
    }
}

std::array<timespec, 2> times(const struct stat &info)
{
    return {info.st_atim, info.st_mtim};
}

// Owner, mode and times of an open file or folder as `cp -a` keeps them
// (the mode after the owner, since a change of owner clears set-id bits).
bool copyMetadata(int fd, const struct stat &info)
{
    return fchown(fd, info.st_uid, info.st_gid) == 0 && fchmod(fd, info.st_mode & 07777) == 0
        && futimens(fd, times(info).data()) == 0;
}

// The same for an entry by its name (links and special files are never opened).
bool copyMetadataAt(int directoryFd, const char *name, const struct stat &info)
{
    return fchownat(directoryFd, name, info.st_uid, info.st_gid, AT_SYMLINK_NOFOLLOW) == 0
        && (S_ISLNK(info.st_mode) || fchmodat(directoryFd, name, info.st_mode & 07777, 0) == 0)
        && utimensat(directoryFd, name, times(info).data(), AT_SYMLINK_NOFOLLOW) == 0;
}

bool fallbackAllowed(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

ssize_t writeAll(int out, const char *data, ssize_t length)
{
    for (ssize_t done = 0; done < length;) {
        const ssize_t written = write(out, data + done, size_t(length - done));
        if (written > 0)
            done += written;
        else if (written == 0 || errno != EINTR)
            return -1;
    }
    return length;
}

// Copies file data the fastest way the kernel allows between the two files:
// copy_file_range, else sendfile, else reads and writes through a buffer.
class DataCopier
{
public:
    bool copy(int in, int out)
    {
        Method method = Range;
        for (;;) {
            const ssize_t copied = chunk(method, in, out);
            if (copied > 0)
                continue;
            if (copied == 0)
                return true;
            if (errno == EINTR)
                continue;
            if (method == ReadWrite || !fallbackAllowed(errno))
                return false;
            method = Method(method + 1);
        }
    }

private:
    enum Method { Range, SendFile, ReadWrite };

    ssize_t chunk(Method method, int in, int out)
    {
        switch (method) {
        case Range:
            return copy_file_range(in, nullptr, out, nullptr, CopyChunk, 0);
        case SendFile:
            return sendfile(out, in, nullptr, CopyChunk);
        case ReadWrite:
            break;
        }
        m_buffer.resize(BufferSize);
        const ssize_t length = read(in, m_buffer.data(), m_buffer.size());
        return length > 0 ? writeAll(out, m_buffer.data(), length) : length;
    }

    std::vector<char> m_buffer;
};

// ---- Moving a tree ----

// Moves the contents of one folder tree into another in two passes: first
// every entry is put in place at the target (renamed where the file system
// allows it, else copied under a temporary name and renamed when complete),
// then, once the target file system is synced, the sources of what was put
// in place are removed. A source whose copy failed is kept.
class TreeMove
{
public:
    explicit TreeMove(const QByteArray &root) : m_root(root) {}

    bool run(const QByteArray &source, const QByteArray &target)
    {
        m_toHome = !liesIn(source, HomeBase);
        bool targetExisted = false;
        const Fd targetFd = makePath(m_root, target, &targetExisted);
        const QByteArray sourceHost = hostPath(m_root, source);
        const Fd sourceFd = openDirectory(AT_FDCWD, sourceHost.constData());
        const bool sourceMissing = !sourceFd.valid() && errno == ENOENT;
        if (!targetFd.valid() || !sourceFd.valid())
            return targetFd.valid() && sourceMissing;

        struct stat info {};
        bool complete = fstat(sourceFd.get(), &info) == 0
            && moveContents({sourceFd.get(), source, QByteArray()}, {targetFd.get(), target, targetExisted})
            && copyMetadata(targetFd.get(), info);
        if (syncfs(targetFd.get()) != 0)
            return false;
        complete = removeMovedSources(sourceFd.get()) && complete;
        return complete && unlinkat(AT_FDCWD, sourceHost.constData(), AT_REMOVEDIR) == 0;
    }

private:
    struct Source
    {
        int fd;
        QByteArray path;     // device path
        QByteArray relative; // below the source tree, for the removal pass
    };
    struct Target
    {
        int fd;
        QByteArray path;
        bool existed; // false for a folder this move made, which starts empty
    };
    struct Removal
    {
        QByteArray relative;
        bool directory;
    };
    enum Outcome {
        Renamed, // moved as it is; the source is gone
        Placed,  // made at the target; the source is to be removed
        Kept,    // the target had it already; the source is to be removed
        Failed,
    };

    bool moveContents(const Source &source, const Target &target)
    {
        if (target.existed)
            removePartialCopies(target.fd);
        std::vector<Entry> entries;
        if (!listDirectory(source.fd, &entries))
            return false;
        bool complete = true;
        for (const Entry &entry : entries) {
            if (isPartialCopy(entry.name)) {
                removePartial(source.fd, entry.name.constData());
                continue;
            }
            const Outcome outcome = moveEntry(source, target, entry);
            if (outcome == Placed || outcome == Kept)
                m_moved.push_back({relativeName(source, entry), S_ISDIR(entry.info.st_mode)});
            complete = outcome != Failed && complete;
        }
        return complete;
    }

    static QByteArray relativeName(const Source &source, const Entry &entry)
    {
        return source.relative.isEmpty() ? entry.name : source.relative + '/' + entry.name;
    }

    Outcome moveEntry(const Source &source, const Target &target, const Entry &entry)
    {
        const mode_t type = entry.info.st_mode & S_IFMT;
        if (type == S_IFDIR)
            return moveDirectory(source, target, entry);
        if (type == S_IFLNK)
            return place(target, entry, [&](const char *partial) { return makeLink(source, target, entry, partial); });
        // Within one file system a rename moves the entry as it is.
        const char *name = entry.name.constData();
        if (renameat2(source.fd, name, target.fd, name, RENAME_NOREPLACE) == 0)
            return Renamed;
        if (errno == EEXIST)
            return Kept;
        if (errno != EXDEV)
            return Failed;
        if (type == S_IFREG)
            return place(target, entry, [&](const char *partial) { return copyFile(source, target, entry, partial); });
        // FIFOs, sockets and device nodes are made anew, never opened.
        return place(target, entry, [&](const char *partial) {
            return mknodat(target.fd, partial, entry.info.st_mode, entry.info.st_rdev) == 0
                && copyMetadataAt(target.fd, partial, entry.info);
        });
    }

    // A folder is made under a temporary name with the owner, mode and times
    // of its source and renamed into place, so that a folder under its real
    // name always carries them, even when a move is interrupted and its
    // source has changed since. Filling it changes its times: it gets back
    // those it had before.
    Outcome moveDirectory(const Source &source, const Target &target, const Entry &entry)
    {
        const char *name = entry.name.constData();
        const Outcome made = place(target, entry, [&](const char *partial) {
            return mkdirat(target.fd, partial, 0700) == 0 && copyMetadataAt(target.fd, partial, entry.info);
        });
        const Fd targetFd = openDirectory(target.fd, name);
        const Fd sourceFd = openDirectory(source.fd, name);
        struct stat before {};
        if (made == Failed || !targetFd.valid() || !sourceFd.valid() || fstat(targetFd.get(), &before) != 0)
            return Failed;
        const bool complete =
            moveContents({sourceFd.get(), childPath(source.path, entry.name), relativeName(source, entry)},
                         {targetFd.get(), childPath(target.path, entry.name), made == Kept});
        return futimens(targetFd.get(), times(before).data()) == 0 && complete ? made : Failed;
    }

    // Makes an entry under a temporary name with `make` and renames it into
    // place unless an entry of that name is there already, which is kept.
    template<typename Make>
    Outcome place(const Target &target, const Entry &entry, Make make)
    {
        struct stat existing {};
        if (target.existed && fstatat(target.fd, entry.name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
            return Kept;
        const QByteArray partial = partialName();
        if (!make(partial.constData())) {
            removePartial(target.fd, partial.constData());
            return Failed;
        }
        if (renameat2(target.fd, partial.constData(), target.fd, entry.name.constData(), RENAME_NOREPLACE) == 0)
            return Placed;
        const bool existed = errno == EEXIST;
        removePartial(target.fd, partial.constData());
        return existed ? Kept : Failed;
    }

    bool makeLink(const Source &source, const Target &target, const Entry &entry, const char *partial)
    {
        const QByteArray content = readLink(source.fd, entry.name.constData());
        if (content.isEmpty())
            return false;
        const QByteArray moved = movedLinkTarget(absoluteTarget(source.path, content), m_toHome);
        return symlinkat(relativePath(target.path, moved).constData(), target.fd, partial) == 0
            && copyMetadataAt(target.fd, partial, entry.info);
    }

    bool copyFile(const Source &source, const Target &target, const Entry &entry, const char *partial)
    {
        const Fd in(openat(source.fd, entry.name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        Fd out(openat(target.fd, partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return in.valid() && out.valid() && m_copier.copy(in.get(), out.get())
            && copyMetadata(out.get(), entry.info) && out.close();
    }

    // Removes the sources of what was put in place, each folder after its
    // contents; a folder that still holds a source whose move failed stays.
    bool removeMovedSources(int sourceFd)
    {
        bool ok = true;
        for (const Removal &removal : m_moved) {
            if (unlinkat(sourceFd, removal.relative.constData(), removal.directory ? AT_REMOVEDIR : 0) != 0
                && errno != ENOENT)
                ok = false;
        }
        return ok;
    }

    const QByteArray m_root;
    bool m_toHome = true;
    std::vector<Removal> m_moved;
    DataCopier m_copier;
};

// ---- The layout ----

bool linkPointsTo(const QByteArray &root, const QByteArray &linkPath, const QByteArray &target)
{
    const QByteArray content = readLink(AT_FDCWD, hostPath(root, linkPath).constData());
    return !content.isEmpty() && absoluteTarget(parentPath(linkPath), content) == target;
}

bool isLink(const QByteArray &root, const QByteArray &path)
{
    struct stat info {};
    return lstat(hostPath(root, path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool exists(const QByteArray &root, const QByteArray &path)
{
    struct stat info {};
    return lstat(hostPath(root, path).constData(), &info) == 0;
}

void removeRootLink(const QByteArray &root, const QByteArray &rootPath)
{
    if (isLink(root, rootPath))
        unlink(hostPath(root, rootPath).constData());
}

void writeMarker(const QByteArray &root, const QByteArray &homePath)
{
    const Fd marker(open(hostPath(root, childPath(homePath, Marker)).constData(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

void removeMarker(const QByteArray &root, const QByteArray &homePath)
{
    unlink(hostPath(root, childPath(homePath, Marker)).constData());
}

bool moveTreeBack(const QByteArray &root, const QByteArray &rootPath)
{
    const QByteArray homePath = HomeBase + rootPath;
    removeRootLink(root, rootPath);
    removeMarker(root, homePath);
    return DebugSymbols::moveDirectoryTree(root, homePath, rootPath);
}

void dropHomeTree(const QByteArray &root, const QByteArray &rootPath)
{
    removeRootLink(root, rootPath);
    removeTree(root, HomeBase + rootPath);
}

} // namespace

namespace DebugSymbols {

System::DebugMoveResult runMove(const QByteArray &root, bool toHome, bool force)
{
    if (!toHome)
        return moveDebugSymbolsBack(root, force);
    const bool library = moveDebugDirectoryToHome(root, LibraryTree);
    const bool source = moveDebugDirectoryToHome(root, SourceTree);
    return library && source ? System::DebugMoveSucceeded : System::DebugMoveFailed;
}

bool moveDebugDirectoryToHome(const QByteArray &root, const QByteArray &rootPath)
{
    const QByteArray homePath = HomeBase + rootPath;
    if (isLink(root, rootPath)) {
        if (linkPointsTo(root, rootPath, homePath)) {
            makePath(root, homePath);
            return true;
        }
        qCWarning(lcSystem) << "Debug symbols already moved, but target location is incorrect";
        unlink(hostPath(root, rootPath).constData());
    }
    bool moved = true;
    if (exists(root, rootPath))
        moved = moveDirectoryTree(root, rootPath, homePath);
    else
        makePath(root, homePath);
    writeMarker(root, homePath);
    const bool linked = symlink(homePath.constData(), hostPath(root, rootPath).constData()) == 0;
    return linked && moved;
}

System::DebugMoveResult moveDebugSymbolsBack(const QByteArray &root, bool force)
{
    // The room is counted before anything changes, so that a move that
    // cannot go ahead leaves the links and markers in place.
    const qint64 room = availableBytes(root) - ReservedRoom;
    const qint64 need = directoryTreeSize(root, HomeBase + LibraryTree) + directoryTreeSize(root, HomeBase + SourceTree);
    if (need <= room)
        return moveTreeBack(root, LibraryTree) && moveTreeBack(root, SourceTree) ? System::DebugMoveSucceeded
                                                                                 : System::DebugMoveFailed;
    if (force) {
        dropHomeTree(root, LibraryTree);
        dropHomeTree(root, SourceTree);
        return System::DebugMoveSucceeded;
    }
    qCWarning(lcSystem) << "Not enough space to move debug symbols back to root";
    return System::DebugMoveNotEnoughSpace;
}

bool moveDirectoryTree(const QByteArray &root, const QByteArray &source, const QByteArray &target)
{
    return TreeMove(root).run(source, target);
}

qint64 directoryTreeSize(const QByteArray &root, const QByteArray &directory)
{
    const Fd fd = openDirectory(AT_FDCWD, hostPath(root, directory).constData(), 0);
    return fd.valid() ? treeSize(fd.get()) : 0;
}

} // namespace DebugSymbols

bool System::moveDebugSymbols(bool toHome, bool force)
{
    auto *watcher = new QFutureWatcher<DebugMoveResult>();
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        emit debugSymbolsMoved(watcher->result());
        watcher->deleteLater();
    });
    watcher->setFuture(QtConcurrent::run(&DebugSymbols::runMove, QByteArrayLiteral("/"), toHome, force));
    return true;
}
