#include "debugtrees.h"

#include "devicepath.h"
#include "logging.h"
#include "movenames.h"
#include "system/fs/fd.h"
#include "system/fs/folder.h"
#include "treemove.h"

#include <cerrno>
#include <functional>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace debugmove {

using namespace fs;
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
    return {{library.to, library.from}, {sources.to, sources.from}};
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

    enum class Reach { Reached, Missing, Refused };

    // Opens the folders on the way, each only when root alone can change it
    // (creating missing ones, owned by root, when `create` is set), and
    // checks the tree itself: a folder that root alone can change, or absent,
    // or a link where `linkAllowed`.
    Reach reach(bool create, bool linkAllowed)
    {
        Fd folder(fcntl(m_rootFd, F_DUPFD_CLOEXEC, 0));
        QByteArray walked;
        for (const QByteArray &part : components(parentPath(m_path))) {
            walked += '/' + part;
            if (create && mkdirat(folder.get(), part.constData(), 0755) != 0 && errno != EEXIST) {
                warnMoveFailed("make", walked, errno);
                return Reach::Missing;
            }
            Fd next = openDirectory(folder.get(), part.constData());
            struct stat info = {};
            if (!next.valid() && errno == ENOENT)
                return Reach::Missing;
            if (!next.valid() || fstat(next.get(), &info) != 0 || !onlyRootCanChange(info)) {
                refuse(walked);
                return Reach::Refused;
            }
            folder = std::move(next);
        }
        struct stat tree = {};
        if (fstatat(folder.get(), m_name.constData(), &tree, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISLNK(tree.st_mode) ? !linkAllowed
                                   : S_ISDIR(tree.st_mode) && !onlyRootCanChange(tree))) {
            refuse(m_path);
            return Reach::Refused;
        }
        m_parent = std::move(folder);
        return Reach::Reached;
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
        if (reached() && symlinkat(target.constData(), m_parent.get(), m_name.constData()) == 0)
            return true;
        warnMoveFailed("make link", m_path, errno);
        return false;
    }
    // True when this call made the folder; a folder that is there already
    // is no failure.
    bool makeFolder() const
    {
        if (!reached())
            return false;
        if (mkdirat(m_parent.get(), m_name.constData(), 0755) == 0)
            return true;
        if (errno != EEXIST)
            warnMoveFailed("make", m_path, errno);
        return false;
    }
    void removeFolder() const { unlinkat(m_parent.get(), m_name.constData(), AT_REMOVEDIR); }

    // What moves of this daemon that were interrupted left beside the tree.
    std::vector<Entry> leftovers() const
    {
        return reached() ? ownPartials(m_parent.get()) : std::vector<Entry>();
    }
    // What moves of this daemon kept beside the tree because it changed.
    std::vector<Entry> keptTrees() const
    {
        return reached() ? keptFolders(m_parent.get(), m_name) : std::vector<Entry>();
    }
    int parentFd() const { return m_parent.get(); }

    // The place of an entry beside the tree.
    TreePlace beside(const QByteArray &name) const { return {m_parent.get(), name, m_path}; }

    // A link beside the tree, on disk before anything is renamed to it.
    bool makeLinkBeside(const QByteArray &name, const QByteArray &target) const
    {
        if (reached() && symlinkat(target.constData(), m_parent.get(), name.constData()) == 0 &&
            syncfs(m_parent.get()) == 0)
            return true;
        warnMoveFailed("make link", childPath(parentPath(m_path), name), errno);
        return false;
    }

    // Puts the entry `name` beside the tree in the tree's place at once; what
    // stood there (a link, or the tree) is then at `name`. The switch is on
    // the disk before the move removes anything: moving back, the removals
    // go to the home file system, whose journal may commit while this one
    // has not, and would leave the link naming a tree already emptied.
    bool exchange(const QByteArray &name) const
    {
        if (renameat2(m_parent.get(), name.constData(), m_parent.get(), m_name.constData(),
                      exists() ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0 &&
            fsync(m_parent.get()) == 0)
            return true;
        warnMoveFailed("switch to", m_path, errno);
        return false;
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
        return atRoot.reach(true, true) != TreeSide::Reach::Refused &&
               atHome.reach(toHome, false) != TreeSide::Reach::Refused;
    }
};

// Whether both sides of both trees can be used, with nothing made yet.
bool treesSafe(int rootFd)
{
    const auto safe = [rootFd](const QByteArray &tree) {
        return TreeSide(rootFd, tree).reach(false, true) != TreeSide::Reach::Refused &&
               TreeSide(rootFd, HomeBase + tree).reach(false, false) != TreeSide::Reach::Refused;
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

// Whether a file of the home tree can get a second name beside the root
// tree: then moving back copies nothing. Two places on one file system may
// still refuse links between them (a bind mount), so only a link tells.
bool linksWork(const TreeSide &home, const TreeSide &root)
{
    const Fd tree = home.openTree();
    const Fd probe(tree.valid() ? openat(tree.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
                                : -1);
    if (!probe.valid() || !root.reached())
        return false;
    const QByteArray name = partialName();
    const QByteArray proc = "/proc/self/fd/" + QByteArray::number(probe.get());
    if (linkat(AT_FDCWD, proc.constData(), root.parentFd(), name.constData(), AT_SYMLINK_FOLLOW) !=
        0)
        return false;
    unlinkat(root.parentFd(), name.constData(), 0);
    return true;
}

// The room a home tree takes on the root file system once moved back.
qint64 roomToMoveBack(const Tree &tree)
{
    return linksWork(tree.atHome, tree.atRoot) ? 0 : sizeOf(tree.atHome);
}

qint64 availableBytes(int rootFd)
{
    struct statvfs info = {};
    if (fstatvfs(rootFd, &info) != 0)
        return 0;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

// The warning that entries which still changed stay behind: how many, and
// where.
void warnKept(const Fd &folder, const QByteArray &path)
{
    qCWarning(lcSystem) << (folder.valid() ? entryCount(folder.get()) : 0)
                        << "debug symbol entries that changed during the move are kept in" << path;
}

// After a switch, the source tree stands under the temporary name `name`
// beside the tree: it goes when empty; what changed during the move stays
// in it, under a name that says so.
void settleOldTree(const TreeSide &side, const QByteArray &name)
{
    if (unlinkat(side.parentFd(), name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return;
    const QByteArray kept = keptName(components(side.path()).constLast());
    if (renameat2(side.parentFd(), name.constData(), side.parentFd(), kept.constData(),
                  RENAME_NOREPLACE) != 0) {
        warnMoveFailed("rename into place", childPath(parentPath(side.path()), kept), errno);
        return;
    }
    warnKept(openDirectory(side.parentFd(), kept.constData()),
             childPath(parentPath(side.path()), kept));
}

// Entries kept beside a root path by an earlier move, as they still
// changed then, join the tree in use once they no longer change: the home
// tree when there is one, else the root tree.
void finishKeptTrees(const Tree &tree)
{
    const TreeSide &root = tree.atRoot;
    const TreeSide &home = tree.atHome;
    const bool toHome = home.exists();
    if (!toHome && (root.isLink() || !root.exists()))
        return;
    for (const Entry &kept : root.keptTrees()) {
        const TreeMoveOutcome outcome = moveTree(
            root.beside(kept.name), toHome ? home.place() : root.place(),
            toHome ? relocations(true) : std::vector<Relocation>(), [] { return true; },
            InUse::Target);
        if (outcome != TreeMoveOutcome::NotSwitched)
            settleOldTree(root, kept.name);
    }
}

// Moves the contents of a source tree of this daemon that an interrupted
// move left beside the root path after its switch into the home tree.
void finishMoveHome(const TreeSide &root, const TreeSide &home, const QByteArray &name)
{
    if (moveTree(
            root.beside(name), home.place(), relocations(true), [] { return true; },
            InUse::Target) != TreeMoveOutcome::NotSwitched)
        settleOldTree(root, name);
}

// Clears what interrupted moves left beside the root path: a link made for
// a switch, or a probe of the room check, goes; a tree (the source tree of a
// move home that switched, or the root tree of a move back that did not) is
// added to the home tree, which holds everything it holds unless it changed
// during that move.
void clearLeftovers(const Tree &tree)
{
    const TreeSide &root = tree.atRoot;
    for (const Entry &left : root.leftovers()) {
        if (left.type != S_IFDIR)
            unlinkat(root.parentFd(), left.name.constData(), 0);
        else if (tree.atHome.exists())
            finishMoveHome(root, tree.atHome, left.name);
    }
}

// Moves one tree home. Until the link at the root path stands in place of
// the root tree, every entry is still there; the link then replaces the tree
// in one step, and only after that are the root tree's entries removed.
bool moveHome(const Tree &tree)
{
    const TreeSide &root = tree.atRoot;
    const TreeSide &home = tree.atHome;
    clearLeftovers(tree);
    finishKeptTrees(tree);
    if (root.isLink()) {
        if (root.linksTo(home.path())) {
            home.makeFolder();
            return true;
        }
        qCWarning(lcSystem) << "Debug symbols already moved, but target location is incorrect";
        root.removeLink();
    }
    const bool homeMade = home.makeFolder();
    if (!home.exists())
        return false;
    // What this call made at home goes again when the tree does not move.
    const auto notMoved = [&] {
        if (homeMade) {
            removeMarker(home);
            home.removeFolder();
        }
        return false;
    };
    // The marker goes first, so that the move's syncs cover it.
    writeMarker(home);
    if (!root.exists())
        return root.makeLink(home.path()) || notMoved();
    const QByteArray link = partialName();
    const TreeMoveOutcome outcome = moveTree(
        root.place(), home.place(), relocations(true),
        [&] { return root.makeLinkBeside(link, home.path()) && root.exchange(link); },
        InUse::Source);
    if (outcome == TreeMoveOutcome::NotSwitched) {
        unlinkat(root.parentFd(), link.constData(), 0);
        return notMoved();
    }
    settleOldTree(root, link);
    return true;
}

// Moves one tree back. A root path that is a link keeps reaching the home
// tree until the root tree, made beside it, replaces it in one step; the
// marker goes with the switch.
bool moveBack(const Tree &tree)
{
    const TreeSide &root = tree.atRoot;
    const TreeSide &home = tree.atHome;
    clearLeftovers(tree);
    finishKeptTrees(tree);
    if (!home.exists()) {
        if (root.linksTo(home.path()))
            root.removeLink();
        return root.exists() || root.makeFolder();
    }
    const auto moveInto = [&](const TreePlace &rootTree, InUse inUse,
                              const std::function<bool()> &putInPlace) {
        const TreeMoveOutcome outcome = moveTree(
            home.place(), rootTree, relocations(false),
            [&] {
                const bool switched = putInPlace();
                if (switched)
                    removeMarker(home);
                return switched;
            },
            inUse, Marker);
        if (outcome == TreeMoveOutcome::NotSwitched)
            return false;
        if (outcome == TreeMoveOutcome::Switched) {
            home.removeFolder();
            // The move returns with the home tree gone from the disk too, so
            // that a power cut cannot bring back what the caller was told
            // has moved.
            syncfs(home.parentFd());
        } else
            warnKept(home.openTree(), home.path());
        return true;
    };
    // An ordinary folder at the root path: the entries are added to it.
    if (!root.isLink() && root.exists())
        return moveInto(root.place(), InUse::Target, [] { return true; });
    const QByteArray made = partialName();
    const TreePlace rootTree = root.beside(made);
    if (mkdirat(rootTree.parentFd, made.constData(), 0755) != 0) {
        warnMoveFailed("make", childPath(parentPath(root.path()), made), errno);
        return false;
    }
    const bool moved = moveInto(rootTree, InUse::Source, [&] { return root.exchange(made); });
    // Before the switch the new root tree, after it the old link, stands
    // under the temporary name.
    if (moved)
        unlinkat(rootTree.parentFd, made.constData(), 0);
    else
        removeTree(rootTree.parentFd, made);
    return moved;
}

void dropHomeTree(Tree &tree)
{
    if (tree.atRoot.linksTo(tree.atHome.path()))
        tree.atRoot.removeLink();
    if (tree.atHome.reached())
        removeTree(tree.atHome.place().parentFd, tree.atHome.place().name);
}

Fd openRoot(const QByteArray &root)
{
    return Fd(open(hostPath(root, "/").constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

namespace DebugTrees {

DebugMoveResult runMove(const QByteArray &root, bool toHome, bool force)
{
    if (!toHome)
        return moveDebugSymbolsBack(root, force);
    const Fd rootFd = openRoot(root);
    // Nothing is touched unless both trees can be reached safely.
    if (!rootFd.valid() || !treesSafe(rootFd.get()))
        return DebugMoveFailed;
    const bool library = moveDebugDirectoryToHome(root, LibraryTree);
    const bool source = moveDebugDirectoryToHome(root, SourceTree);
    if (library && source)
        return DebugMoveSucceeded;
    // Half a move is undone, so that the layout stays the one the result
    // tells.
    for (const auto &[treeMoved, treePath] :
         {std::make_pair(library, LibraryTree), std::make_pair(source, SourceTree)}) {
        Tree tree(rootFd.get(), treePath);
        if (treeMoved && tree.open(false))
            moveBack(tree);
    }
    return DebugMoveFailed;
}

bool moveDebugDirectoryToHome(const QByteArray &root, const QByteArray &rootPath)
{
    const Fd rootFd = openRoot(root);
    Tree tree(rootFd.get(), rootPath);
    return rootFd.valid() && tree.open(true) && moveHome(tree);
}

DebugMoveResult moveDebugSymbolsBack(const QByteArray &root, bool force)
{
    const Fd rootFd = openRoot(root);
    Tree library(rootFd.get(), LibraryTree);
    Tree sources(rootFd.get(), SourceTree);
    if (!rootFd.valid() || !treesSafe(rootFd.get()) || !library.open(false) || !sources.open(false))
        return DebugMoveFailed;
    // The room is counted before anything changes, so that a move that
    // cannot go ahead leaves the links and markers in place.
    const qint64 room = availableBytes(rootFd.get()) - ReservedRoom;
    const qint64 need = roomToMoveBack(library) + roomToMoveBack(sources);
    if (need <= room) {
        const bool libraryBack = moveBack(library);
        const bool sourcesBack = moveBack(sources);
        if (libraryBack && sourcesBack)
            return DebugMoveSucceeded;
        // Half a move is undone, so that the layout stays the one the
        // result tells.
        if (libraryBack)
            moveHome(library);
        if (sourcesBack)
            moveHome(sources);
        return DebugMoveFailed;
    }
    if (force) {
        dropHomeTree(library);
        dropHomeTree(sources);
        return DebugMoveSucceeded;
    }
    qCWarning(lcSystem) << "Not enough space to move debug symbols back to root";
    return DebugMoveNotEnoughSpace;
}

bool laidOut(const QByteArray &root, bool atHome)
{
    // Whether an interrupted move of this daemon left something in a folder.
    const auto leftovers = [](const QByteArray &folder) {
        const Fd fd(open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return fd.valid() && !ownPartials(fd.get()).empty();
    };
    for (const QByteArray &tree : {LibraryTree, SourceTree}) {
        const QByteArray rootPath = hostPath(root, tree);
        const QByteArray homePath = hostPath(root, HomeBase + tree);
        struct stat rootInfo = {};
        struct stat homeInfo = {};
        const bool linked =
            lstat(rootPath.constData(), &rootInfo) == 0 && S_ISLNK(rootInfo.st_mode);
        // A link elsewhere is a person's own layout, not this daemon's.
        const bool linkedHome =
            linked && absoluteTarget(parentPath(tree), readLink(AT_FDCWD, rootPath.constData())) ==
                          HomeBase + tree;
        const bool homeThere = lstat(homePath.constData(), &homeInfo) == 0;
        const bool ok = atHome ? linkedHome && homeThere && S_ISDIR(homeInfo.st_mode)
                               : !linkedHome && !homeThere;
        // Nor entries kept beside the root path, for a move to finish.
        const Fd parent(open(hostPath(root, parentPath(tree)).constData(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!ok || leftovers(hostPath(root, parentPath(tree))) || leftovers(rootPath) ||
            leftovers(homePath) ||
            (parent.valid() && !keptFolders(parent.get(), components(tree).constLast()).empty()))
            return false;
    }
    return true;
}

qint64 directoryTreeSize(const QByteArray &root, const QByteArray &directory)
{
    const Fd rootFd = openRoot(root);
    TreeSide side(rootFd.get(), directory);
    return rootFd.valid() && side.reach(false, false) == TreeSide::Reach::Reached ? sizeOf(side)
                                                                                  : 0;
}

} // namespace DebugTrees

} // namespace debugmove
