#include "debugsymbols.h"

#include "devicepath.h"
#include "fd.h"
#include "folder.h"
#include "logging.h"
#include "treemove.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <functional>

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
    const Relocation library{LibraryTree, HomeBase + LibraryTree};
    const Relocation sources{SourceTree, HomeBase + SourceTree};
    if (toHome)
        return {library, sources};
    return {{library.second, library.first}, {sources.second, sources.first}};
}

// Root works in /home/.system, where users may also write: it uses a folder
// on the way to a tree, or a tree's top, only when no one else can change it.
bool onlyRootCanChange(const struct stat &info)
{
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void refuse(const QByteArray &path)
{
    qCWarning(lcSystem) << "Debug symbols not moved, unsafe path" << path;
}

// One tree's place on one side, root or home: the folder that holds it,
// reached from the device's root one folder at a time without following a
// link, and the tree's name in it.
class TreeSide
{
public:
    TreeSide(int rootFd, const QByteArray &path)
        : m_rootFd(rootFd), m_path(path), m_name(components(path).constLast())
    {
    }

    enum class Way { Open, Missing, Refused };

    // Opens the folders on the way, each only when root alone can change it
    // (creating missing ones, owned by root, when `create` is set), and
    // checks the tree itself: a folder that root alone can change, or absent,
    // or a link where `linkAllowed`.
    Way open(bool create, bool linkAllowed)
    {
        Fd folder(fcntl(m_rootFd, F_DUPFD_CLOEXEC, 0));
        QByteArray walked;
        for (const QByteArray &part : components(parentPath(m_path))) {
            walked += '/' + part;
            if (create && mkdirat(folder.get(), part.constData(), 0755) != 0 && errno != EEXIST)
                return Way::Missing;
            Fd next = openDirectory(folder.get(), part.constData());
            struct stat info = {};
            if (!next.valid() && errno == ENOENT)
                return Way::Missing;
            if (!next.valid() || fstat(next.get(), &info) != 0 || !onlyRootCanChange(info)) {
                refuse(walked);
                return Way::Refused;
            }
            folder = std::move(next);
        }
        struct stat tree = {};
        if (fstatat(folder.get(), m_name.constData(), &tree, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISLNK(tree.st_mode) ? !linkAllowed
                                   : S_ISDIR(tree.st_mode) && !onlyRootCanChange(tree))) {
            refuse(m_path);
            return Way::Refused;
        }
        m_parent = std::move(folder);
        return Way::Open;
    }

    bool reached() const { return m_parent.valid(); }
    const QByteArray &path() const { return m_path; }
    TreePlace place() const { return {m_parent.get(), m_name, m_path}; }
    Fd openTree() const { return openDirectory(m_parent.get(), m_name.constData()); }

    bool exists() const
    {
        struct stat info = {};
        return lookUpTree(&info);
    }
    bool isLink() const
    {
        struct stat info = {};
        return lookUpTree(&info) && S_ISLNK(info.st_mode);
    }
    bool linksTo(const QByteArray &target) const
    {
        const QByteArray content = readLink(m_parent.get(), m_name.constData());
        return !content.isEmpty() && absoluteTarget(parentPath(m_path), content) == target;
    }
    void removeLink() const
    {
        if (isLink())
            unlinkat(m_parent.get(), m_name.constData(), 0);
    }
    bool makeLink(const QByteArray &target) const
    {
        return reached() && symlinkat(target.constData(), m_parent.get(), m_name.constData()) == 0;
    }
    // True when this call made the folder.
    bool makeFolder() const
    {
        return reached() && mkdirat(m_parent.get(), m_name.constData(), 0755) == 0;
    }
    void removeFolder() const { unlinkat(m_parent.get(), m_name.constData(), AT_REMOVEDIR); }

    // What interrupted moves left half-made beside the tree.
    void removePartials() const
    {
        if (reached())
            removePartialCopies(m_parent.get());
    }

    // The place of an entry beside the tree.
    TreePlace beside(const QByteArray &name) const { return {m_parent.get(), name, m_path}; }

    // A link beside the tree, on disk before anything is renamed to it.
    bool makeLinkBeside(const QByteArray &name, const QByteArray &target) const
    {
        return reached() && symlinkat(target.constData(), m_parent.get(), name.constData()) == 0 &&
               syncfs(m_parent.get()) == 0;
    }

    // Puts the entry `name` beside the tree in the tree's place at once; what
    // stood there (a link, or the tree) is then at `name`.
    bool exchange(const QByteArray &name) const
    {
        return renameat2(m_parent.get(), name.constData(), m_parent.get(), m_name.constData(),
                         exists() ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0 &&
               fsync(m_parent.get()) == 0;
    }

private:
    // The tree's own entry, not what a link there names.
    bool lookUpTree(struct stat *info) const
    {
        return reached() &&
               fstatat(m_parent.get(), m_name.constData(), info, AT_SYMLINK_NOFOLLOW) == 0;
    }

    int m_rootFd;
    QByteArray m_path;
    QByteArray m_name;
    Fd m_parent;
};

// Both sides of one tree. The root path may be a link (into the home tree
// when the tree is at home); the home tree may not.
struct Tree
{
    TreeSide atRoot;
    TreeSide atHome;

    Tree(int rootFd, const QByteArray &rootPath)
        : atRoot(rootFd, rootPath), atHome(rootFd, HomeBase + rootPath)
    {
    }

    // Opens both sides; moving home makes what is missing on the way.
    bool open(bool toHome)
    {
        return atRoot.open(true, true) != TreeSide::Way::Refused &&
               atHome.open(toHome, false) != TreeSide::Way::Refused;
    }
};

// Whether both sides of both trees can be used, with nothing made yet.
bool treesSafe(int rootFd)
{
    const auto safe = [rootFd](const QByteArray &tree) {
        return TreeSide(rootFd, tree).open(false, true) != TreeSide::Way::Refused &&
               TreeSide(rootFd, HomeBase + tree).open(false, false) != TreeSide::Way::Refused;
    };
    return safe(LibraryTree) && safe(SourceTree);
}

// The empty marker file of a home tree. An entry of that name that is no
// empty file is replaced, never written through.
void writeMarker(const TreeSide &home)
{
    const Fd tree = home.openTree();
    for (int attempt = 0; tree.valid() && attempt < 2; ++attempt) {
        const Fd marker(openat(tree.get(), Marker.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        struct stat info = {};
        if (marker.valid() || errno != EEXIST ||
            (fstatat(tree.get(), Marker.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISREG(info.st_mode) && info.st_size == 0))
            return;
        unlinkat(tree.get(), Marker.constData(), 0);
    }
}

void removeMarker(const TreeSide &home)
{
    const Fd tree = home.openTree();
    if (tree.valid())
        unlinkat(tree.get(), Marker.constData(), 0);
}

qint64 sizeOf(const TreeSide &side)
{
    const Fd tree = side.openTree();
    return tree.valid() ? treeSize(tree.get()) : 0;
}

// The room a home tree takes on the root file system once moved back: none
// when home lies on it, since each file there gets a second name.
qint64 roomToMoveBack(const TreeSide &home, int rootFd)
{
    const Fd tree = home.openTree();
    struct stat treeInfo = {};
    struct stat rootInfo = {};
    if (!tree.valid() || (fstat(tree.get(), &treeInfo) == 0 && fstat(rootFd, &rootInfo) == 0 &&
                          treeInfo.st_dev == rootInfo.st_dev))
        return 0;
    return treeSize(tree.get());
}

qint64 availableBytes(int rootFd)
{
    struct statvfs info = {};
    if (fstatvfs(rootFd, &info) != 0)
        return 0;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

// Moves one tree home. Until the link at the root path stands in place of
// the root tree, every entry is still there; the link then replaces the tree
// in one step, and only after that is the root tree removed.
bool moveHome(const Tree &tree)
{
    const TreeSide &root = tree.atRoot;
    const TreeSide &home = tree.atHome;
    root.removePartials();
    home.removePartials();
    if (root.isLink()) {
        if (root.linksTo(home.path())) {
            home.makeFolder();
            return true;
        }
        qCWarning(lcSystem) << "Debug symbols already moved, but target location is incorrect";
        root.removeLink();
    }
    const bool homeMade = home.makeFolder();
    if (!root.exists()) {
        writeMarker(home);
        return root.makeLink(home.path());
    }
    // The marker goes first, so that the move's syncs cover it.
    writeMarker(home);
    const QByteArray link = partialName();
    bool switched = false;
    const bool moved = moveTree(root.place(), home.place(), relocations(true), [&] {
        switched = root.makeLinkBeside(link, home.path()) && root.exchange(link);
        return switched;
    });
    // After the switch the old root tree stands under the temporary name.
    removePartial(root.beside(link).parentFd, link);
    if (!switched && homeMade) {
        removeMarker(home);
        home.removeFolder();
    }
    return moved && switched;
}

// Moves one tree back. A root path that is a link keeps reaching the home
// tree until the root tree, made beside it, replaces it in one step; the
// marker goes with the switch.
bool moveBack(const Tree &tree)
{
    const TreeSide &root = tree.atRoot;
    const TreeSide &home = tree.atHome;
    root.removePartials();
    home.removePartials();
    if (!home.exists()) {
        root.removeLink();
        return true;
    }
    const auto moveInto = [&](const TreePlace &rootTree, const std::function<bool()> &putInPlace) {
        const bool moved = moveTree(
            home.place(), rootTree, relocations(false),
            [&] {
                const bool switched = putInPlace();
                if (switched)
                    removeMarker(home);
                return switched;
            },
            Marker);
        if (moved)
            home.removeFolder();
        return moved && !home.exists();
    };
    // An ordinary folder at the root path: the entries are added to it.
    if (!root.isLink() && root.exists())
        return moveInto(root.place(), [] { return true; });
    const QByteArray made = partialName();
    const TreePlace rootTree = root.beside(made);
    if (mkdirat(rootTree.parentFd, made.constData(), 0755) != 0)
        return false;
    const bool moved = moveInto(rootTree, [&] { return root.exchange(made); });
    // After the switch the old link stands under the temporary name.
    removePartial(rootTree.parentFd, made);
    return moved;
}

void dropHomeTree(Tree &tree)
{
    tree.atRoot.removeLink();
    if (tree.atHome.reached())
        removeTree(tree.atHome.place().parentFd, tree.atHome.place().name);
}

Fd openRoot(const QByteArray &root)
{
    return Fd(open(hostPath(root, "/").constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

namespace DebugSymbols {

System::DebugMoveResult runMove(const QByteArray &root, bool toHome, bool force)
{
    if (!toHome)
        return moveDebugSymbolsBack(root, force);
    const Fd rootFd = openRoot(root);
    // Nothing is touched unless both trees can be reached safely.
    if (!rootFd.valid() || !treesSafe(rootFd.get()))
        return System::DebugMoveFailed;
    const bool library = moveDebugDirectoryToHome(root, LibraryTree);
    const bool source = moveDebugDirectoryToHome(root, SourceTree);
    return library && source ? System::DebugMoveSucceeded : System::DebugMoveFailed;
}

bool moveDebugDirectoryToHome(const QByteArray &root, const QByteArray &rootPath)
{
    const Fd rootFd = openRoot(root);
    Tree tree(rootFd.get(), rootPath);
    return rootFd.valid() && tree.open(true) && moveHome(tree);
}

System::DebugMoveResult moveDebugSymbolsBack(const QByteArray &root, bool force)
{
    const Fd rootFd = openRoot(root);
    Tree library(rootFd.get(), LibraryTree);
    Tree sources(rootFd.get(), SourceTree);
    if (!rootFd.valid() || !treesSafe(rootFd.get()) || !library.open(false) || !sources.open(false))
        return System::DebugMoveFailed;
    // The room is counted before anything changes, so that a move that
    // cannot go ahead leaves the links and markers in place.
    const qint64 room = availableBytes(rootFd.get()) - ReservedRoom;
    const qint64 need =
        roomToMoveBack(library.atHome, rootFd.get()) + roomToMoveBack(sources.atHome, rootFd.get());
    if (need <= room)
        return moveBack(library) && moveBack(sources) ? System::DebugMoveSucceeded
                                                      : System::DebugMoveFailed;
    if (force) {
        dropHomeTree(library);
        dropHomeTree(sources);
        return System::DebugMoveSucceeded;
    }
    qCWarning(lcSystem) << "Not enough space to move debug symbols back to root";
    return System::DebugMoveNotEnoughSpace;
}

bool inPlace(const QByteArray &root, bool atHome)
{
    for (const QByteArray &tree : {LibraryTree, SourceTree}) {
        const QByteArray rootPath = hostPath(root, tree);
        const QByteArray homePath = hostPath(root, HomeBase + tree);
        struct stat rootInfo = {};
        struct stat homeInfo = {};
        const bool linked =
            lstat(rootPath.constData(), &rootInfo) == 0 && S_ISLNK(rootInfo.st_mode);
        const bool homeThere = lstat(homePath.constData(), &homeInfo) == 0;
        const bool ok =
            atHome ? linked && homeThere && S_ISDIR(homeInfo.st_mode) &&
                         absoluteTarget(parentPath(tree),
                                        readLink(AT_FDCWD, rootPath.constData())) == HomeBase + tree
                   : !linked && !homeThere;
        if (!ok)
            return false;
    }
    return true;
}

qint64 directoryTreeSize(const QByteArray &root, const QByteArray &directory)
{
    const Fd rootFd = openRoot(root);
    TreeSide side(rootFd.get(), directory);
    return rootFd.valid() && side.open(false, false) == TreeSide::Way::Open ? sizeOf(side) : 0;
}

} // namespace DebugSymbols

bool System::debugSymbolsInPlace(bool atHome)
{
    return DebugSymbols::inPlace(QByteArrayLiteral("/"), atHome);
}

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
