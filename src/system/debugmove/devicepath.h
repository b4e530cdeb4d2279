#pragma once

#include <QByteArray>
#include <QByteArrayList>

#include <vector>

namespace debugmove {

// Arithmetic on device paths: absolute paths as the device sees them, "/"
// being the folder that stands for the device's root. Nothing here touches
// the file system.
namespace DevicePath {

// Where a device path lies below `root`, the folder that stands for "/".
QByteArray hostPath(const QByteArray &root, const QByteArray &devicePath);

// The components of a path, without empty ones.
QByteArrayList components(const QByteArray &path);

// An absolute path with "." and ".." resolved by name and no doubled slash.
QByteArray cleanPath(const QByteArray &path);

// An entry's path in a folder (a name holds no "/", ".", or "..").
QByteArray childPath(const QByteArray &directory, const QByteArray &name);

QByteArray parentPath(const QByteArray &path);

// `to` written relative to the folder `from`; both are clean absolute paths.
QByteArray relativePath(const QByteArray &from, const QByteArray &to);

// Whether `path` is `tree` or lies below it.
bool liesIn(const QByteArray &path, const QByteArray &tree);

// The absolute path a link's content names, taken from the folder that holds
// the link.
QByteArray absoluteTarget(const QByteArray &linkDirectory, const QByteArray &content);

// A tree that moves: its path before and after.
struct Relocation
{
    QByteArray from;
    QByteArray to;
};

// Where a link should point once the trees have moved, so that it names the
// same file as before: a target inside a tree being moved follows that tree,
// any other target stays as it is.
QByteArray movedLinkTarget(const QByteArray &target, const std::vector<Relocation> &relocations);

// What a link found in the source folder holds once moved to the
// target folder.
QByteArray movedLinkContent(const QByteArray &sourceFolder, const QByteArray &targetFolder,
                            const QByteArray &content, const std::vector<Relocation> &relocations);

} // namespace DevicePath

} // namespace debugmove
