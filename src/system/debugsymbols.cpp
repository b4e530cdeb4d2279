#include "debugsymbols.h"

#include "devicepath.h"
#include "fd.h"
#include "folder.h"
#include "logging.h"
#include "treemove.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace DevicePath;

namespace {

const QByteArray HomeBase = QByteArrayLiteral("/home/.system");
const QByteArray LibraryTree = QByteArrayLiteral("/usr/lib/debug");
const QByteArray SourceTree = QByteArrayLiteral("/usr/src/debug");
const QByteArray Marker = QByteArrayLiteral(".dummy");
// Room kept free on the root file system when moving back.
const qint64 ReservedRoom = 314572800;

// Each tree's place at root and at home, in the direction of a move.
std::vector<Relocation> relocations(bool toHome)
{
    std::vector<Relocation> trees;
    for (const QByteArray &tree : {LibraryTree, SourceTree})
        trees.push_back(toHome ? Relocation{tree, HomeBase + tree}
                               : Relocation{HomeBase + tree, tree});
    return trees;
}

qint64 availableBytes(const QByteArray &root)
{
    struct statvfs info = {};
    if (statvfs(hostPath(root, "/").constData(), &info) != 0)
        return 0;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

bool linkPointsTo(const QByteArray &root, const QByteArray &linkPath, const QByteArray &target)
{
    const QByteArray content = readLink(AT_FDCWD, hostPath(root, linkPath).constData());
    return !content.isEmpty() && absoluteTarget(parentPath(linkPath), content) == target;
}

bool isLink(const QByteArray &root, const QByteArray &path)
{
    struct stat info = {};
    return lstat(hostPath(root, path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool exists(const QByteArray &root, const QByteArray &path)
{
    struct stat info = {};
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
    const qint64 need = directoryTreeSize(root, HomeBase + LibraryTree) +
                        directoryTreeSize(root, HomeBase + SourceTree);
    if (need <= room)
        return moveTreeBack(root, LibraryTree) && moveTreeBack(root, SourceTree)
                   ? System::DebugMoveSucceeded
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
    return moveTree(root, source, target, relocations(!liesIn(source, HomeBase)));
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
    watcher->setFuture(
        QtConcurrent::run(&DebugSymbols::runMove, QByteArrayLiteral("/"), toHome, force));
    return true;
}
