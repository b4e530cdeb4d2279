#include "treemove.h"

#include "fd.h"
#include "folder.h"

#include <QHash>

#include <array>
#include <atomic>
#include <cerrno>

#include <stdio.h>
#include <sys/sendfile.h>
#include <unistd.h>

using namespace DevicePath;

namespace {

// A file being copied carries this name until it is complete.
const QByteArray PartialPrefix = QByteArrayLiteral(".devmode-partial-");
const size_t CopyChunk = size_t(1) << 30;
const size_t BufferSize = size_t(1) << 20;

bool isPartialCopy(const QByteArray &name)
{
    return name.startsWith(PartialPrefix);
}

// A temporary name that no other copy of this process uses.
QByteArray partialName()
{
    static const QByteArray process = QByteArray::number(getpid()) + '-';
    static std::atomic<unsigned> counter{0};
    return PartialPrefix + process + QByteArray::number(counter++);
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
    return fchown(fd, info.st_uid, info.st_gid) == 0 && fchmod(fd, info.st_mode & 07777) == 0 &&
           futimens(fd, times(info).data()) == 0;
}

// The same for an entry by its name (links and special files are never opened).
bool copyMetadataAt(int directoryFd, const char *name, const struct stat &info)
{
    return fchownat(directoryFd, name, info.st_uid, info.st_gid, AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISLNK(info.st_mode) || fchmodat(directoryFd, name, info.st_mode & 07777, 0) == 0) &&
           utimensat(directoryFd, name, times(info).data(), AT_SYMLINK_NOFOLLOW) == 0;
}

bool fallbackAllowed(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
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

// Moves the contents of one folder tree into another in two passes. First
// every entry is put in place at the target: within one file system it is
// renamed as it is (a whole folder at once when no link in it needs new
// content); otherwise it is made anew, a file copied under a temporary name
// and renamed into place when complete. Then, once the target file system
// is synced, the sources of what was made anew are removed. A source whose
// copy failed is kept.
class TreeMove
{
public:
    TreeMove(const QByteArray &root, const std::vector<Relocation> &relocations)
        : m_root(root), m_relocations(relocations)
    {
    }

    bool run(const QByteArray &source, const QByteArray &target)
    {
        bool targetExisted = false;
        const Fd targetFd = makePath(m_root, target, &targetExisted);
        const QByteArray sourceHost = hostPath(m_root, source);
        const Fd sourceFd = openDirectory(AT_FDCWD, sourceHost.constData());
        const bool sourceMissing = !sourceFd.valid() && errno == ENOENT;
        if (!targetFd.valid() || !sourceFd.valid())
            return targetFd.valid() && sourceMissing;

        struct stat info = {};
        bool complete = fstat(sourceFd.get(), &info) == 0 &&
                        moveContents({sourceFd.get(), source, QByteArray()},
                                     {targetFd.get(), target, targetExisted}) &&
                        copyMetadata(targetFd.get(), info);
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
        for (Entry &entry : entries) {
            if (isPartialCopy(entry.name)) {
                removePartial(source.fd, entry.name.constData());
                continue;
            }
            const Outcome outcome = moveEntry(source, target, entry);
            if (outcome == Placed || outcome == Kept)
                m_moved.push_back({relativeName(source, entry), entry.type == S_IFDIR});
            complete = outcome != Failed && complete;
        }
        return complete;
    }

    static QByteArray relativeName(const Source &source, const Entry &entry)
    {
        return source.relative.isEmpty() ? entry.name : source.relative + '/' + entry.name;
    }

    // What a link found in `sourcePath` holds once moved to `targetPath`.
    QByteArray movedLinkContent(const QByteArray &sourcePath, const QByteArray &targetPath,
                                const QByteArray &content) const
    {
        return relativePath(targetPath,
                            movedLinkTarget(absoluteTarget(sourcePath, content), m_relocations));
    }

    // Within one file system a rename moves an entry as it is.
    Outcome rename(const Source &source, const Target &target, const Entry &entry,
                   bool *otherFileSystem)
    {
        const char *name = entry.name.constData();
        *otherFileSystem = false;
        if (renameat2(source.fd, name, target.fd, name, RENAME_NOREPLACE) == 0)
            return Renamed;
        if (errno == EEXIST)
            return Kept;
        *otherFileSystem = errno == EXDEV;
        m_crossesFileSystems = m_crossesFileSystems || *otherFileSystem;
        return Failed;
    }

    // Whether a folder can be renamed as one: no link in it needs new
    // content where it goes, and no half-made entry is left in it. Each
    // folder is scanned once; the answers for the folders below it are kept.
    bool movesWhole(int directoryFd, const QByteArray &sourcePath, const QByteArray &targetPath,
                    const QByteArray &relative)
    {
        const auto known = m_movesWhole.constFind(relative);
        if (known != m_movesWhole.constEnd())
            return *known;
        std::vector<Entry> entries;
        bool whole = listDirectory(directoryFd, &entries);
        for (auto entry = entries.cbegin(); whole && entry != entries.cend(); ++entry) {
            const char *name = entry->name.constData();
            if (isPartialCopy(entry->name)) {
                whole = false;
            } else if (entry->type == S_IFLNK) {
                const QByteArray content = readLink(directoryFd, name);
                whole = !content.isEmpty() &&
                        movedLinkContent(sourcePath, targetPath, content) == content;
            } else if (entry->type == S_IFDIR) {
                const Fd child = openDirectory(directoryFd, name);
                whole = child.valid() && movesWhole(child.get(), childPath(sourcePath, entry->name),
                                                    childPath(targetPath, entry->name),
                                                    relative + '/' + entry->name);
            }
        }
        m_movesWhole.insert(relative, whole);
        return whole;
    }

    bool movesWhole(const Source &source, const Target &target, const Entry &entry)
    {
        const Fd folder = openDirectory(source.fd, entry.name.constData());
        return folder.valid() &&
               movesWhole(folder.get(), childPath(source.path, entry.name),
                          childPath(target.path, entry.name), relativeName(source, entry));
    }

    Outcome moveEntry(const Source &source, const Target &target, Entry &entry)
    {
        bool otherFileSystem = false;
        if (entry.type == S_IFDIR) {
            if (!m_crossesFileSystems && movesWhole(source, target, entry) &&
                rename(source, target, entry, &otherFileSystem) == Renamed)
                return Renamed;
            // Otherwise the folder is made at the target and filled entry by entry.
            return lookUp(source.fd, &entry) ? moveDirectory(source, target, entry) : Failed;
        }
        QByteArray linkContent; // what a link holds once moved
        bool unchanged = true;
        if (entry.type == S_IFLNK) {
            const QByteArray current = readLink(source.fd, entry.name.constData());
            if (current.isEmpty())
                return Failed;
            linkContent = movedLinkContent(source.path, target.path, current);
            unchanged = linkContent == current;
        }
        // A link is renamed only when its content stays right where it goes.
        if (unchanged) {
            const Outcome renamed = rename(source, target, entry, &otherFileSystem);
            if (!otherFileSystem)
                return renamed;
        }
        if (!lookUp(source.fd, &entry))
            return Failed;
        if (entry.type == S_IFLNK)
            return makeLink(target, entry, linkContent);
        return place(target, entry, [&](const char *partial) {
            if (entry.type == S_IFREG)
                return copyFile(source, target, entry, partial);
            // FIFOs, sockets and device nodes are made anew, never opened.
            return mknodat(target.fd, partial, entry.info.st_mode, entry.info.st_rdev) == 0 &&
                   copyMetadataAt(target.fd, partial, entry.info);
        });
    }

    // A link is made in one step under its real name, then given its owner
    // and times. A move interrupted in between leaves a link of the same
    // content, whose source is still there: the next move finishes it.
    Outcome makeLink(const Target &target, const Entry &entry, const QByteArray &content)
    {
        const char *name = entry.name.constData();
        if (symlinkat(content.constData(), target.fd, name) == 0)
            return copyMetadataAt(target.fd, name, entry.info) ? Placed : Failed;
        if (errno != EEXIST)
            return Failed;
        if (readLink(target.fd, name) == content && !copyMetadataAt(target.fd, name, entry.info))
            return Failed;
        return Kept;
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
            return mkdirat(target.fd, partial, 0700) == 0 &&
                   copyMetadataAt(target.fd, partial, entry.info);
        });
        const Fd targetFd = openDirectory(target.fd, name);
        const Fd sourceFd = openDirectory(source.fd, name);
        struct stat before = {};
        if (made == Failed || !targetFd.valid() || !sourceFd.valid() ||
            fstat(targetFd.get(), &before) != 0)
            return Failed;
        const bool complete = moveContents(
            {sourceFd.get(), childPath(source.path, entry.name), relativeName(source, entry)},
            {targetFd.get(), childPath(target.path, entry.name), made == Kept});
        return futimens(targetFd.get(), times(before).data()) == 0 && complete ? made : Failed;
    }

    // Makes an entry under a temporary name with `make` and renames it into
    // place unless an entry of that name is there already, which is kept.
    template<typename Make> Outcome place(const Target &target, const Entry &entry, Make make)
    {
        struct stat existing = {};
        if (target.existed &&
            fstatat(target.fd, entry.name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
            return Kept;
        const QByteArray partial = partialName();
        if (!make(partial.constData())) {
            removePartial(target.fd, partial.constData());
            return Failed;
        }
        if (renameat2(target.fd, partial.constData(), target.fd, entry.name.constData(),
                      RENAME_NOREPLACE) == 0)
            return Placed;
        const bool existed = errno == EEXIST;
        removePartial(target.fd, partial.constData());
        return existed ? Kept : Failed;
    }

    bool copyFile(const Source &source, const Target &target, const Entry &entry,
                  const char *partial)
    {
        const Fd in(openat(source.fd, entry.name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        Fd out(
            openat(target.fd, partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return in.valid() && out.valid() && m_copier.copy(in.get(), out.get()) &&
               copyMetadata(out.get(), entry.info) && out.close();
    }

    // Removes the sources of what was put in place, each folder after its
    // contents; a folder that still holds a source whose move failed stays.
    bool removeMovedSources(int sourceFd)
    {
        bool ok = true;
        for (const Removal &removal : m_moved) {
            if (unlinkat(sourceFd, removal.relative.constData(),
                         removal.directory ? AT_REMOVEDIR : 0) != 0 &&
                errno != ENOENT)
                ok = false;
        }
        return ok;
    }

    const QByteArray m_root;
    const std::vector<Relocation> m_relocations;
    // Set once a rename has said that the target lies on another file system.
    bool m_crossesFileSystems = false;
    QHash<QByteArray, bool> m_movesWhole;
    std::vector<Removal> m_moved;
    DataCopier m_copier;
};

} // namespace

bool moveTree(const QByteArray &root, const QByteArray &source, const QByteArray &target,
              const std::vector<Relocation> &relocations)
{
    return TreeMove(root, relocations).run(source, target);
}
