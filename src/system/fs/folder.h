#pragma once

#include "fd.h"

#include <QByteArray>
#include <QHashFunctions>

#include <array>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace fs {

// Folders of a tree, always reached through the descriptor of the folder that
// holds them, one name at a time, never through a link.

struct Entry
{
    QByteArray name;
    mode_t type;      // S_IFDIR, S_IFREG, S_IFLNK, ...
    struct stat info; // after lookUp()
};

// Fills in an entry's details from the folder that holds it.
bool lookUp(int directoryFd, Entry *entry);

// Every entry of a folder but "." and "..", with its type.
bool listDirectory(int directoryFd, std::vector<Entry> *entries);

// Opens a folder by one name, never following a link.
Fd openDirectory(int directoryFd, const char *name);

// A link's content; empty when it cannot be read.
QByteArray readLink(int directoryFd, const char *name);

bool sameFile(const struct stat &a, const struct stat &b);

// The times of last access and change, as utimensat and futimens take them.
inline std::array<timespec, 2> fileTimes(const struct stat &info)
{
    return {info.st_atim, info.st_mtim};
}

inline bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

inline bool isEarlier(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// A file or folder, identified by device and inode.
struct FileId
{
    dev_t device = 0;
    ino_t inode = 0;
};

// The identity of an entry looked up.
inline FileId idOf(const struct stat &info)
{
    return {info.st_dev, info.st_ino};
}

inline bool operator==(const FileId &a, const FileId &b)
{
    return a.device == b.device && a.inode == b.inode;
}

inline uint qHash(const FileId &id, uint seed = 0)
{
    return ::qHash(quint64(id.inode), seed) ^ ::qHash(quint64(id.device), seed);
}

// The way from a top folder down to the folder being worked in, one folder
// per level. Only the top and the deepest few levels stay open, so a walk
// takes the same few descriptors at any depth; a level let go is opened
// again through ".." of the one below it, and used only when it is still the
// folder that was seen there. No path is ever handed to the kernel.
class FolderPath
{
public:
    explicit FolderPath(Fd top);

    bool valid() const { return !m_levels.empty() && m_levels.back().fd.valid(); }
    // The deepest folder.
    int fd() const { return m_levels.back().fd.get(); }
    const FileId &id() const { return m_levels.back().id; }

    // Goes down into the folder `name`; when `expected` is given, only if it
    // is that folder (else errno is ESTALE). False, and still where it was,
    // when it cannot.
    bool enter(const QByteArray &name, const FileId *expected = nullptr);
    // Goes back up one level; false, and back at the top, when the folder
    // there is no longer the one that was left.
    bool leave();

private:
    struct Level
    {
        FileId id;
        Fd fd;
    };
    void letGoOfOldLevels();

    std::vector<Level> m_levels;
};

// Removes the folder `name` in `directoryFd` with everything in it, like
// `rm -rf` that never follows a link. True when it is gone.
bool removeTree(int directoryFd, const QByteArray &name);

// Removes the entry `entry` of `directoryFd`, a folder with everything in it.
void removeEntry(int directoryFd, const Entry &entry);

// Bytes the entries below a folder take on disk: the blocks of each file
// (each file with several names once), link and folder.
qint64 treeSize(int directoryFd);

// The entries below a folder that are no folders.
qint64 entryCount(int directoryFd);

} // namespace fs
