#pragma once

#include "fd.h"

#include <QByteArray>

#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

// Folders of a tree, always reached through the descriptor of the folder that
// holds them and never through a link.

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

Fd openDirectory(int directoryFd, const char *name, int flags = O_NOFOLLOW);

// A link's content; empty when it cannot be read.
QByteArray readLink(int directoryFd, const char *name);

// Like `mkdir -p`: opens a device path's folder below `root`, creating what is
// missing; `existed` tells whether the last folder was there already.
Fd makePath(const QByteArray &root, const QByteArray &devicePath, bool *existed);
Fd makePath(const QByteArray &root, const QByteArray &devicePath);

// Like `rm -rf` on a device path.
void removeTree(const QByteArray &root, const QByteArray &devicePath);

// Bytes taken by the entries below a folder, links counted by their own size.
qint64 treeSize(int directoryFd);
