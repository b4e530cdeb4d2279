// Moving the debug trees between the root file system and "/home/.system",
// on device roots of the test's own: tmpfs file systems mounted below a
// temporary folder, with "/home" on the root's file system or on its own.
#include "callfilter.h"
#include "logrecorder.h"
#include "system/debugmove/debugtrees.h"
#include "system/system.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace DebugTrees = debugmove::DebugTrees;

// A save that lands in the instant before the move takes a name away: armed
// with a folder and a name, the next call of the move's that takes that
// name out of that folder (unlinkat, or renameat2 from it) first saves onto
// it, as an editor does, by a new entry renamed over the name.
namespace SaveInTheInstant {
// The folder is known by device and inode number, filled in by a stat of it just before arming. A
// match therefore holds whichever descriptor the mover opened on that folder, and no path text has
// to agree.
struct stat folder;
// A bare entry name, compared with the path argument of the intercepted call as a whole. A call
// that passes a longer path ending in this name does not match.
QByteArray name;
// Chooses what gets saved: a symbolic link whose content is "saved", or a regular file holding the
// five bytes "saved". The test later searches for exactly that content.
bool link = false;
// One shot: the first matching call clears it. The test arms it last, after folder, name and kind
// are set, and afterwards checks that it is false, which proves that the move did come through
// here.
bool armed = false;

// Looks the symbol up in the objects after this program in the search order, which yields the C
// library's own function. Calling unlinkat or renameat2 by name from here would land in the
// replacements below and recurse.
template<typename Call> Call real(const char *symbol)
{
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, symbol));
}
using Rename = int (*)(int, const char *, int, const char *, unsigned int);

// Runs before the real call and leaves that call's arguments alone, so the mover goes on to act on
// a name that now stands for a different entry than the one it last looked at.
void saveIfAimedAt(int directoryFd, const char *path)
{
    struct stat info = {};
    // The cheap tests come first, so an unarmed program pays next to nothing. A call with AT_FDCWD
    // in place of a folder descriptor fails the fstat and passes through without a save.
    if (!armed || name != path || fstat(directoryFd, &info) != 0 || info.st_dev != folder.st_dev ||
        info.st_ino != folder.st_ino)
        return;
    // Disarmed before the save, not after it: a mover that tries the name again must meet the
    // saved entry, not yet another save.
    armed = false;
    const QByteArray saved = name + ".new";
    if (link) {
        symlinkat("saved", directoryFd, saved.constData());
    } else {
        // O_EXCL makes a fresh inode under the ".new" name. Writing into the existing file would
        // keep its inode, and the mover would then face a changed file instead of a replaced one.
        const int out = openat(directoryFd, saved.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        [[maybe_unused]] const ssize_t written = write(out, "saved", 5);
        close(out);
    }
    // With flags 0 the rename replaces the target in one step, so the name is at no moment
    // missing. It goes to the real function directly and does not pass through the replacement
    // below.
    real<Rename>("renameat2")(directoryFd, saved.constData(), directoryFd, path, 0);
}
} // namespace SaveInTheInstant

// C linkage gives this the C library's symbol name, so calls made inside this process bind to it.
// The mover started as a separate tool by runTool is another program and keeps the ordinary
// function.
extern "C" int unlinkat(int directoryFd, const char *path, int flags)
{
    SaveInTheInstant::saveIfAimedAt(directoryFd, path);
    return SaveInTheInstant::real<int (*)(int, const char *, int)>("unlinkat")(directoryFd, path,
                                                                               flags);
}

// The save is aimed by the source side alone: a rename out of the folder triggers it, a rename
// that brings an entry into the folder does not.
extern "C" int renameat2(int fromFd, const char *from, int toFd, const char *to, unsigned int flags)
{
    SaveInTheInstant::saveIfAimedAt(fromFd, from);
    return SaveInTheInstant::real<SaveInTheInstant::Rename>("renameat2")(fromFd, from, toFd, to,
                                                                         flags);
}

namespace {

// Both trees are device paths without a closing slash. They must go through DeviceRoot::host
// before they reach a host system call, or the call would work on the machine's own "/usr".
const QByteArray LibraryTree = "/usr/lib/debug";
const QByteArray SourceTree = "/usr/src/debug";
// A home tree's path is this base with the root path appended: "/home/.system" and
// "/usr/lib/debug" give "/home/.system/usr/lib/debug". Much of the code below relies on that plain
// concatenation, also to turn a home path back into its root path.
const QByteArray HomeBase = "/home/.system";
const qint64 KiB = 1024;
const qint64 MiB = 1024 * KiB;
// Access time first, modification time second, so index 1 is the one the tests compare. Being far
// in the past, it differs from the time of an entry that a move made or touched without restoring
// its time.
const timespec OldTimes[2] = {{1000000000, 0}, {1000000000, 0}};

// Where "/home" lies: on the root's file system, on one of its own, or bound
// from a folder of the root's file system (one device, but no links across).
enum class Homes { OnRootFileSystem, OnFileSystemOfTheirOwn, BoundFromRootFileSystem };

// Callback for nftw. Its result is passed on, and a value other than 0 ends the walk, so the first
// entry that cannot be removed leaves the rest standing.
int removeEntry(const char *path, const struct stat *, int, FTW *)
{
    return remove(path);
}

// `rm -rf` that never follows a link.
void removeAll(const QByteArray &hostPath)
{
    // FTW_DEPTH hands over a folder after its contents, which is what lets remove() succeed on it.
    // FTW_PHYS treats a link as an entry: where a move has left "/usr/lib/debug" as a link, just
    // the link goes and the home tree stays. A missing path is no problem, since the result is
    // ignored.
    nftw(hostPath.constData(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
}

// Bytes that differ from file to file.
QByteArray bytes(qint64 size, quint32 seed)
{
    // Filled with zeros first because the generator writes whole 32-bit words. For a size of 517
    // it fills 129 words, 516 bytes, and the last byte stays 0.
    QByteArray data(int(size), 0);
    // Seeded, so equal size and seed give equal bytes. Tests depend on it when they lay the same
    // file out twice, once at root and once at home, or rebuild the original content to compare
    // with.
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(data.data()), int(size / 4));
    return data;
}

// A device root on tmpfs of its own, its trees at root and empty as on a
// device that starts, and a way to lay out entries in it. Building steps
// record what failed instead of stopping, so a test checks once.
class DeviceRoot
{
public:
    explicit DeviceRoot(Homes homes, int rootMiB = 1024, int homeMiB = 1024)
    {
        m_path = QFile::encodeName(m_dir.path()) + "/root";
        // The steps run left to right and stop at the first failure: the root has to be mounted
        // before anything can be mounted on the "/home" folder inside it. With home on the root's
        // file system there is no second mount. Mounting needs the privileges of root.
        m_ready = m_dir.isValid() && mountTmpfs(m_path, rootMiB) &&
                  (homes == Homes::OnRootFileSystem ||
                   (homes == Homes::OnFileSystemOfTheirOwn ? mountTmpfs(m_path + "/home", homeMiB)
                                                           : bindHome()));
        // Lays out the empty trees. Whatever fails here or in later building steps ends up in the
        // error list, so ready() has to be asked after the building, not just after construction.
        reset();
    }
    ~DeviceRoot()
    {
        // Newest mount first, so "/home" is detached before the root that carries it. This happens
        // before the members are destroyed: when the temporary folder is deleted after it, its
        // removal finds bare mount points and not the contents of the file systems. MNT_DETACH
        // works even while a descriptor is still open in there.
        for (auto mount = m_mounts.crbegin(); mount != m_mounts.crend(); ++mount)
            umount2(mount->constData(), MNT_DETACH);
    }

    // False after a failed mount and also after a failed building step. Tests that lay out entries
    // in several phases ask again after the later phase.
    bool ready() const { return m_ready && m_errors.isEmpty(); }
    QStringList errors() const { return m_errors; }
    const QByteArray &path() const { return m_path; }
    // Plain concatenation, so the device path must begin with a slash. The result is a host path:
    // a link on the way is followed by host rules, which is why looking through links is left to
    // openInRoot.
    QByteArray host(const QByteArray &devicePath) const { return m_path + devicePath; }

    // Back to empty trees at root.
    void reset()
    {
        // Works from either layout. With the trees at home, the root paths are links and are
        // removed as links, and the home trees go with the base folder, along with anything else a
        // test put below it.
        for (const QByteArray &tree : {LibraryTree, SourceTree, HomeBase})
            removeAll(host(tree));
        // And what moves kept beside the trees.
        for (const QByteArray &tree : {LibraryTree, SourceTree}) {
            // Splits the tree's path, "/usr/lib/debug" into "/usr/lib" and "debug", so that the
            // pattern becomes "debug.devmode-kept-*" in the parent folder. Hidden and system
            // entries are asked for as well, because a kept entry may be a dangling link or a
            // special file, which a plain listing leaves out.
            const QByteArray parent = tree.left(tree.lastIndexOf('/'));
            const QByteArray name = tree.mid(tree.lastIndexOf('/') + 1);
            for (const QString &kept :
                 QDir(QFile::decodeName(host(parent)))
                     .entryList({QFile::decodeName(name) + QStringLiteral(".devmode-kept-*")},
                                QDir::AllEntries | QDir::Hidden | QDir::System))
                removeAll(host(parent) + '/' + QFile::encodeName(kept));
        }
        directory(LibraryTree);
        directory(SourceTree);
    }

    bool resizeHome(int mebibytes) const
    {
        // The remount changes the size limit in place and keeps the contents. It needs "/home" to
        // be a mount of its own, so it fits just the layout with home on a tmpfs of its own. A
        // failure is returned and not added to the error list.
        const QByteArray options = "size=" + QByteArray::number(mebibytes) + "m";
        // The kernel ignores source and type on a remount; valgrind wants them readable.
        return mount("devmode-test", host("/home").constData(), "tmpfs", MS_REMOUNT,
                     options.constData()) == 0;
    }

    void directory(const QByteArray &path, mode_t mode = 0755)
    {
        // The chmod sets the mode exactly, whatever the umask took away, and also applies to a
        // folder that already exists. Tests use that to seal a folder after filling it. Missing
        // parents are made too, but keep the default mode.
        check(QDir().mkpath(QFile::decodeName(host(path))) &&
                  chmod(host(path).constData(), mode) == 0,
              path);
    }
    // Replaces the content of a file that is already there. The mode is set after the file is
    // closed and independent of the umask, so special bits such as setuid in 04755 arrive as
    // given.
    void file(const QByteArray &path, const QByteArray &content, mode_t mode = 0644)
    {
        makeParent(path);
        QFile file(QFile::decodeName(host(path)));
        check(file.open(QIODevice::WriteOnly) && file.write(content) == content.size(), path);
        file.close();
        check(chmod(host(path).constData(), mode) == 0, path);
    }
    void link(const QByteArray &path, const QByteArray &content)
    {
        makeParent(path);
        // The content is stored as given, an absolute one in terms of the device. Followed from
        // the host, "/usr/bin/foo" would reach the host's program. A name that is already taken
        // fails with EEXIST and is recorded.
        check(symlink(content.constData(), host(path).constData()) == 0, path);
    }
    void node(const QByteArray &path, mode_t mode, dev_t device = 0)
    {
        makeParent(path);
        // The mode carries the file type as well, such as S_IFIFO, and passes through the umask
        // because no chmod follows. The device number matters for device nodes and is 0 otherwise.
        check(mknod(host(path).constData(), mode, device) == 0, path);
    }
    void own(const QByteArray &path, uid_t user, gid_t group)
    {
        // lchown changes a link itself and not its target. On a file other than a folder a change
        // of owner clears the setuid bit, so a test that wants both has to set the mode after the
        // owner.
        check(lchown(host(path).constData(), user, group) == 0, path);
    }
    // Gives every entry of a tree the same old times, each folder after its
    // contents (a new entry changes its folder's times).
    void age(const QByteArray &path)
    {
        // A nonzero result from the callback ends the walk and is recorded as an error here.
        // Entries added after this call have new times, and so do the folders they went into, so
        // ageing belongs at the end of the building.
        check(nftw(host(path).constData(), ageEntry, 32, FTW_DEPTH | FTW_PHYS) == 0, path);
    }

private:
    static int ageEntry(const char *path, const struct stat *, int, FTW *)
    {
        // AT_SYMLINK_NOFOLLOW sets the times of a link itself. Without it a link out of the trees
        // would age its target, and a dangling one would fail the walk.
        return utimensat(AT_FDCWD, path, OldTimes, AT_SYMLINK_NOFOLLOW);
    }
    bool mountTmpfs(const QByteArray &path, int mebibytes)
    {
        // The mode is given because a tmpfs root is world-writable with the sticky bit by default,
        // and these tests depend on which users can write where.
        const QByteArray options = "size=" + QByteArray::number(mebibytes) + "m,mode=755";
        if (!QDir().mkpath(QFile::decodeName(path)) ||
            mount("devmode-test", path.constData(), "tmpfs", 0, options.constData()) != 0)
            return false;
        // Noted once the mount stands, so the destructor unmounts what was really mounted, in the
        // reverse of this order.
        m_mounts << path;
        return true;
    }
    bool bindHome()
    {
        // The bound folder lies on the root's tmpfs, so both sides report one device number, yet
        // link and rename across the mount fail with EXDEV. A mover that judged by the device
        // number alone would choose wrongly here.
        const QByteArray from = m_path + "/home-on-root";
        const QByteArray to = m_path + "/home";
        if (!QDir().mkpath(QFile::decodeName(from)) || !QDir().mkpath(QFile::decodeName(to)) ||
            // A bind mount ignores the type; valgrind reads it all the same.
            mount(from.constData(), to.constData(), "none", MS_BIND, nullptr) != 0)
            return false;
        m_mounts << to;
        return true;
    }
    void makeParent(const QByteArray &path)
    {
        // Cuts the host path at its last slash. An existing parent counts as success and keeps its
        // mode and owner, but gets a new modification time once the entry is made.
        const QByteArray parent = host(path).left(host(path).lastIndexOf('/'));
        check(QDir().mkpath(QFile::decodeName(parent)), path);
    }
    void check(bool ok, const QByteArray &path)
    {
        // The message is built from errno as it stands now, so the check has to follow the failing
        // call directly, with nothing in between that could change it.
        if (!ok)
            m_errors << QString::fromLocal8Bit(path) + QStringLiteral(": ") +
                            qt_error_string(errno);
    }

    QTemporaryDir m_dir;
    QByteArray m_path;
    // In the order they were mounted; the destructor depends on it.
    QByteArrayList m_mounts;
    QStringList m_errors;
    bool m_ready = false;
};

// A tree with every kind of entry a debug tree can hold.
void buildDebugTrees(DeviceRoot &root)
{
    const QByteArray lib = LibraryTree;
    const QByteArray src = SourceTree;
    // The program lies outside both trees and must stay where it is. The links to it are the ones
    // whose content has to change with the place of the tree.
    root.file("/usr/bin/foo", bytes(4096, 1), 0755);
    root.file(lib + "/usr/bin/foo.debug", bytes(64 * KiB, 2));
    root.file(lib + "/usr/lib/libbar.so.1.debug", bytes(300 * KiB, 3), 0600);
    // User and group get different numbers, so an exchange of the two in a copy would show in the
    // manifest.
    root.own(lib + "/usr/lib/libbar.so.1.debug", 65534, 1234);
    root.file(lib + "/big.debug", bytes(3 * MiB, 4));
    root.file(lib + "/empty.debug", QByteArray());
    root.file(lib + "/.hidden", "hidden");
    root.file(lib + "/.hidden-folder/inner.debug", bytes(100, 5));
    root.file(lib + "/setuid", "x", 04755);
    root.directory(lib + "/empty", 0750);
    root.file(lib + "/sealed/kept.debug", "sealed");
    // Made read-only for everybody after its file is in it. The move has to fill a copy of such a
    // folder and still leave it with mode 0555.
    root.directory(lib + "/sealed", 0555);
    // Read from "/usr/lib/debug/.build-id/ab", two steps up reach the top of the tree, so this
    // link stays right wherever the tree stands. The next one climbs four steps, to "/usr", and
    // leaves the tree.
    root.link(lib + "/.build-id/ab/cdef.debug", "../../usr/bin/foo.debug");
    root.link(lib + "/.build-id/ab/cdef", "../../../../bin/foo");
    root.link(lib + "/outside", "/usr/bin/foo");
    root.link(lib + "/a/absolute.debug", "/usr/lib/debug/usr/bin/foo.debug");
    root.link(lib + "/sources", "../../src/debug/foo");
    root.link(lib + "/gone.debug", "missing.debug");
    root.own(lib + "/gone.debug", 65534, 65534);
    root.node(lib + "/fifo", S_IFIFO | 0640);
    // A character device with a device number, which the manifest records, so a copy that turned
    // it into an ordinary file or lost the number would differ.
    root.node(lib + "/null", S_IFCHR | 0666, makedev(1, 3));
    root.node(lib + "/socket", S_IFSOCK | 0755);
    root.file(src + "/foo/include/x.h", "int x;\n");
    root.link(src + "/foo/src/x.h", "../include/x.h");
    root.link(src + "/foo/self", ".");
    root.link(src + "/foo/symbols.debug", "/usr/lib/debug/usr/bin/foo.debug");
    root.file(src + "/foo/.gitignore", "*.o\n");
    // Ageing comes last, since each entry added above changed the times of the folder it went
    // into.
    root.age(lib);
    root.age(src);
}

// A tree shaped like a real one, large enough that a move takes a while.
void buildLargeTrees(DeviceRoot &root)
{
    for (int i = 0; i < 3000; ++i) {
        // For number 70 the name is "/10/lib70.so.debug", since 70 modulo 60 is 10. The link
        // "/.build-id/70.debug" then holds "../10/lib70.so.debug", the name without its first
        // slash, and "/.build-id/70" leads out to "/usr/bin/foo". Sizes run from 1024 to 12988
        // bytes.
        const QByteArray name =
            "/" + QByteArray::number(i % 60) + "/lib" + QByteArray::number(i) + ".so.debug";
        root.file(LibraryTree + name, bytes(1024 + (i % 13) * 997, quint32(i)));
        if (i % 10 == 0)
            root.link(LibraryTree + "/.build-id/" + QByteArray::number(i) + ".debug",
                      "../" + name.mid(1));
        // Links out of the trees get new content at each move.
        if (i % 2 == 0)
            root.link(LibraryTree + "/.build-id/" + QByteArray::number(i), "../../../bin/foo");
    }
    // Four files of 4 MiB beside thousands of small ones, so that a kill can also land in the
    // middle of one file's content and not just between entries.
    for (int i = 0; i < 4; ++i)
        root.file(LibraryTree + "/large" + QByteArray::number(i) + ".debug",
                  bytes(4 * MiB, quint32(9000 + i)));
    for (int i = 0; i < 500; ++i)
        root.file(SourceTree + "/pkg/" + QByteArray::number(i % 20) + "/file" +
                      QByteArray::number(i) + ".c",
                  bytes(512 + i, quint32(20000 + i)));
    root.link(SourceTree + "/pkg/outside", "/usr/bin/foo");
    root.node(SourceTree + "/pkg/fifo", S_IFIFO | 0600);
    root.age(LibraryTree);
    root.age(SourceTree);
}

QByteArray readLink(const QByteArray &hostPath)
{
    char content[PATH_MAX];
    // readlink adds no terminating zero, so the length it returns bounds the content. A missing
    // path and an entry that is no link both give an empty result, which no real link can have.
    const ssize_t length = readlink(hostPath.constData(), content, sizeof content);
    return length < 0 ? QByteArray() : QByteArray(content, int(length));
}

int openInRoot(const DeviceRoot &root, const QByteArray &devicePath, quint64 flags)
{
    // The device root as a descriptor is the anchor for the lookup. The caller owns the descriptor
    // that is returned and closes it; a failed lookup returns -1.
    const int rootFd = open(root.path().constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    // Absolute links and ".." then stay below the device root, as after a chroot. With an ordinary
    // open, the link "/home/.system/usr/lib/debug" left by a move would be looked up in the host's
    // own "/home".
    how.resolve = RESOLVE_IN_ROOT;
    int fd = -1;
    // The kernel asks for a retry when a rename elsewhere raced a "..".
    do
        fd = int(syscall(SYS_openat2, rootFd, devicePath.constData(), &how, sizeof how));
    while (fd < 0 && errno == EAGAIN);
    close(rootFd);
    return fd;
}

// The device path of the file a path resolves to, as the device sees it, a
// file in a home tree named by its root path; "dangling" when there is none.
QByteArray resolve(const DeviceRoot &root, const QByteArray &devicePath)
{
    const int fd = openInRoot(root, devicePath, O_PATH);
    if (fd < 0)
        return "dangling";
    // The link below "/proc/self/fd" names the opened file by its host path. Cutting off the
    // root's path leaves the device path: with a root at "/tmp/x/root", the file
    // "/tmp/x/root/usr/bin/foo" becomes "/usr/bin/foo".
    QByteArray resolved =
        readLink("/proc/self/fd/" + QByteArray::number(fd)).mid(root.path().size());
    close(fd);
    // Gives one name to a file of the trees wherever they stand, so manifests taken before and
    // after a move can be compared. Other paths below the base, such as "/home/.system/opt/tool",
    // keep their full name, because those files do not move.
    if (resolved.startsWith(HomeBase + LibraryTree) || resolved.startsWith(HomeBase + SourceTree))
        resolved = resolved.mid(HomeBase.size());
    return resolved;
}

using Visit =
    std::function<void(int directoryFd, const QByteArray &relative, const struct stat &info)>;

// Calls the visitor for a folder before its contents, with paths relative to the top and no
// leading slash. It recurses and holds a descriptor for each level, which suits trees of a few
// hundred levels.
void walk(int directoryFd, const QByteArray &relative, const Visit &visit)
{
    // fdopendir takes its descriptor over and closedir closes it, so it gets a duplicate and the
    // caller's stays usable. The duplicate shares the read position, so a second walk from the
    // same descriptor would start at the end.
    DIR *directory = fdopendir(dup(directoryFd));
    QByteArrayList entryNames;
    while (const dirent *entry = readdir(directory)) {
        if (qstrcmp(entry->d_name, ".") != 0 && qstrcmp(entry->d_name, "..") != 0)
            entryNames << entry->d_name;
    }
    closedir(directory);
    // The names are collected first and the stream is closed before the visits, so no directory
    // stream stays open during the recursion, and what a visitor does cannot disturb the listing.
    for (const QByteArray &name : entryNames) {
        struct stat info = {};
        // An entry that vanished since the listing is passed over. Links are described as links
        // and not by their targets.
        if (fstatat(directoryFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const QByteArray path = relative.isEmpty() ? name : relative + '/' + name;
        // The visitor gets the parent's descriptor and opens the entry by its bare name. That
        // keeps entries within reach whose full path would be longer than the kernel accepts.
        visit(directoryFd, path, info);
        if (S_ISDIR(info.st_mode)) {
            const int child = openat(directoryFd, name.constData(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            walk(child, path, visit);
            close(child);
        }
    }
}

// Walks the tree that the device reaches at `treePath`, following a link
// there as the device would.
void walkTree(const DeviceRoot &root, const QByteArray &treePath, const Visit &visit)
{
    // A missing tree visits nothing, so its manifest is empty. Passing a root path works in both
    // layouts; passing the home path looks at the home tree itself.
    const int top = openInRoot(root, treePath, O_RDONLY | O_DIRECTORY);
    if (top < 0)
        return;
    walk(top, QByteArray(), visit);
    close(top);
}

QByteArray checksum(int directoryFd, const QByteArray &name)
{
    QFile file;
    const int fd = openat(directoryFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // On success the file object owns the descriptor and closes it on return. The word
    // "unreadable" takes the place of a checksum and shows up as a difference instead of stopping
    // the test.
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return "unreadable";
    hash.addData(&file);
    return hash.result().toHex();
}

using Manifest = QMap<QByteArray, QByteArray>;

// One letter per file type, placed first in a manifest line. Other code recognizes folders by "d "
// and links by "l ", so those two must keep their letters. Sockets take the default.
QByteArray typeLetter(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "d";
    case S_IFREG:
        return "f";
    case S_IFLNK:
        return "l";
    case S_IFIFO:
        return "p";
    case S_IFCHR:
        return "c";
    case S_IFBLK:
        return "b";
    default:
        return "s";
    }
}

// What a tree holds as the device sees it at `treePath`: each entry's type,
// mode, owner and modification time; a file's size and checksum; a device's
// number; the file a link resolves to. The marker of a home tree is left out.
Manifest manifest(const DeviceRoot &root, const QByteArray &treePath)
{
    Manifest entries;
    walkTree(root, treePath,
             [&](int directoryFd, const QByteArray &relative, const struct stat &info) {
                 // Compared with the whole relative path, so just the marker at the top of the
                 // tree is skipped. A ".dummy" further down counts as an entry like the others.
                 if (relative == ".dummy")
                     return;
                 // A line looks like "f 600 65534:1234 mtime 1000000000 size 307200" with the
                 // checksum after it. The mode is octal and includes setuid, setgid and sticky;
                 // the time is in whole seconds.
                 QByteArray line =
                     typeLetter(info.st_mode) + ' ' + QByteArray::number(info.st_mode & 07777, 8) +
                     ' ' + QByteArray::number(info.st_uid) + ':' + QByteArray::number(info.st_gid) +
                     " mtime " + QByteArray::number(qint64(info.st_mtim.tv_sec));
                 // The name is taken from the relative path because the descriptor is the
                 // parent's. At the top there is no slash, lastIndexOf gives -1, and the whole
                 // string is kept.
                 const QByteArray name = relative.mid(relative.lastIndexOf('/') + 1);
                 if (S_ISREG(info.st_mode))
                     line += " size " + QByteArray::number(qint64(info.st_size)) + ' ' +
                             checksum(directoryFd, name);
                 else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
                     line += " device " + QByteArray::number(quint64(info.st_rdev));
                 else if (S_ISLNK(info.st_mode))
                     line += " -> " + resolve(root, treePath + '/' + relative);
                 entries.insert(relative, line);
             });
    return entries;
}

// A folder that was being filled when a move was killed has the time of
// that fill: the time is no part of what a killed move must keep.
Manifest withoutFolderTimes(Manifest entries)
{
    // Works on a copy, as the argument comes by value. "d 755 0:0 mtime 1000000000" becomes "d 755
    // 0:0"; for a folder nothing follows the time, so nothing else is lost. Files and links keep
    // theirs.
    for (QByteArray &line : entries) {
        if (line.startsWith("d "))
            line.truncate(line.indexOf(" mtime "));
    }
    return entries;
}

// The entries of two manifests that differ, one per line; empty when equal.
QByteArray differences(const Manifest &expected, const Manifest &actual)
{
    QByteArray lines;
    // This pass finds changed and missing entries; a missing one reads as "got []". The second
    // pass adds the entries that were not expected, which this one cannot see.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (actual.value(it.key()) != it.value())
            lines += "\n  " + it.key() + ": expected [" + it.value() + "] got [" +
                     actual.value(it.key()) + "]";
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            lines += "\n  " + it.key() + ": unexpected [" + it.value() + "]";
    }
    return lines;
}

QByteArray inodes(const DeviceRoot &root, const QByteArray &treePath)
{
    // An entry that is copied or made anew takes another inode, so an unchanged list shows that a
    // move left the entries themselves alone, where a manifest would also accept an equal copy.
    QByteArray list;
    walkTree(root, treePath, [&](int, const QByteArray &relative, const struct stat &info) {
        list += relative + ':' + QByteArray::number(quint64(info.st_ino)) + ' ';
    });
    return list;
}

// Why the trees are not at home as a finished move leaves them; empty when
// they are: each root path a link to its home tree, each home tree with an
// empty marker.
QString problemsAtHome(const DeviceRoot &root)
{
    QString problems;
    for (const QByteArray &tree : {LibraryTree, SourceTree}) {
        struct stat marker = {};
        // Compares the link's exact text, so a relative link that leads to the same place counts
        // as a problem here. The test that allows one checks the link itself.
        if (readLink(root.host(tree)) != HomeBase + tree)
            problems += QString::fromLatin1(tree + " is no link to its home tree; ");
        // lstat looks at the marker itself, so a link to some empty file does not pass for one.
        if (lstat(root.host(HomeBase + tree + "/.dummy").constData(), &marker) != 0 ||
            !S_ISREG(marker.st_mode) || marker.st_size != 0)
            problems += QString::fromLatin1(tree + " has no empty marker at home; ");
    }
    return problems;
}

// Why the trees are not at root; empty when they are: no root path is a
// link and no home tree is left.
QString problemsAtRoot(const DeviceRoot &root)
{
    QString problems;
    for (const QByteArray &tree : {LibraryTree, SourceTree}) {
        struct stat info = {};
        // A root path with nothing at it is accepted, since a device need not have either tree. A
        // link there is a problem even if it leads to a folder.
        if (lstat(root.host(tree).constData(), &info) == 0 && !S_ISDIR(info.st_mode))
            problems += QString::fromLatin1(tree + " is no folder; ");
        // Whatever kind of entry stands at the home path counts. The races compare with this exact
        // text to recognize a move back that kept entries, so the wording here and there must
        // agree.
        if (lstat(root.host(HomeBase + tree).constData(), &info) == 0)
            problems += QString::fromLatin1(tree + " is still at home; ");
    }
    return problems;
}

bool exists(const QByteArray &hostPath)
{
    // lstat, so a dangling link exists. A stat would call the path free.
    struct stat info = {};
    return lstat(hostPath.constData(), &info) == 0;
}

bool isFolder(const QByteArray &hostPath)
{
    struct stat info = {};
    // A link to a folder is no folder here, which is how callers tell a tree at root from a link
    // to its home tree.
    return lstat(hostPath.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

QByteArrayList names(const QByteArray &hostPath)
{
    QByteArrayList list;
    // Sorted by name, so that tests can compare with a fixed list. A missing folder gives an empty
    // list just like an empty one, so tests that must tell them apart ask for the folder as well.
    for (const QString &name :
         QDir(QFile::decodeName(hostPath))
             .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDir::Name))
        list << QFile::encodeName(name);
    return list;
}

System::DebugMoveResult moveHome(const DeviceRoot &root)
{
    // Runs in this process and on this thread: the log recorder sees the warnings, and the
    // unlinkat and renameat2 defined above are in effect.
    return DebugTrees::runMove(root.path(), true, false);
}

System::DebugMoveResult moveBack(const DeviceRoot &root, bool force = false)
{
    // With force set, a move back that lacks room gives the trees up instead of refusing; where
    // there is room it makes no difference.
    return DebugTrees::runMove(root.path(), false, force);
}

int runTool(const DeviceRoot &root, bool toHome)
{
    QProcess tool;
    // A process of its own, which can be killed or limited without harm to the test. Its exit code
    // is compared with the DebugMoveResult values, and -1 stands for a tool that crashed.
    tool.start(
        QStringLiteral(DEBUGMOVE_TOOL),
        {QFile::decodeName(root.path()), toHome ? QStringLiteral("home") : QStringLiteral("back")});
    tool.waitForFinished(-1);
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

// Runs the attacker script as the user "nobody", who owns what the test hands
// over: debugmove_attacker.py COMMAND ARGUMENTS, device paths marked with "@".
class Attacker
{
public:
    explicit Attacker(const DeviceRoot &root) : m_root(root)
    {
        // The user must reach the device root, and read the script.
        const QByteArray parent = root.path().left(root.path().lastIndexOf('/'));
        // A temporary folder is made accessible to its owner alone, which would keep the user
        // "nobody" from everything below it.
        chmod(parent.constData(), 0755);
        m_script = QFile::decodeName(parent) + QStringLiteral("/attacker.py");
        // The copy lies beside the device root, so reset() does not take it away. QFile::copy does
        // not overwrite: when a test makes several of these objects for one root, the later ones
        // go on using the first copy.
        QFile::copy(QStringLiteral(DEBUGMOVE_ATTACKER), m_script);
    }

    void start(const QString &command)
    {
        // setpriv gives up user, group and supplementary groups before the script starts, so the
        // script has no more rights than "nobody". The command is split at single spaces, so its
        // paths cannot contain any.
        QStringList arguments{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                              QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"),
                              m_script};
        for (const QString &word : command.split(' '))
            arguments << hostPath(word);
        // Errors of the script show up in the test's own output, while its standard output stays
        // readable for waitFor and stop.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("setpriv"), arguments);
    }
    // Inside the device root, where paths resolve as on the device: as the
    // user, or as root (a package being installed).
    void startInRoot(const QString &command, bool asRoot)
    {
        // Here the script is started with full rights, is told the device root, and gets the
        // command's paths unchanged. They are plain device paths without "@", unlike those given
        // to start().
        QStringList arguments{m_script, QStringLiteral("--in-root"),
                              QFile::decodeName(m_root.path())};
        if (asRoot)
            arguments << QStringLiteral("--as-root");
        arguments << command.split(' ');
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"), arguments);
    }
    // Stops a racing command; the number of whole steps it made, if it
    // counts them.
    int stop()
    {
        // SIGTERM lets the script print its count before it ends. The last line of the output is
        // the one that is read: "120" gives 120, and a script that printed no number gives -1,
        // which callers take as a failure where a count is due.
        m_process.terminate();
        m_process.waitForFinished(10000);
        const QList<QByteArray> lines = m_process.readAllStandardOutput().trimmed().split('\n');
        bool counted = false;
        const int steps = lines.constLast().toInt(&counted);
        return counted ? steps : -1;
    }
    bool run(const QString &command)
    {
        start(command);
        return finished();
    }
    bool waitFor(const QByteArray &line)
    {
        // Lines that are already buffered are read before waiting, since no further signal comes
        // for them. Other lines on the way are dropped. It gives up when nothing arrives for ten
        // seconds or the process has ended.
        while (m_process.canReadLine() || m_process.waitForReadyRead(10000)) {
            if (m_process.readLine().trimmed() == line)
                return true;
        }
        return false;
    }
    bool finished()
    {
        // A crash, an exit code other than 0 and a run over ten seconds all count as failed, so a
        // step that could not be planted stops the test instead of passing as a harmless one.
        return m_process.waitForFinished(10000) && m_process.exitStatus() == QProcess::NormalExit &&
               m_process.exitCode() == 0;
    }
    QString hostPath(const QString &word) const
    {
        // "@/victim/file" becomes the device root's host path followed by "/victim/file". Words
        // without the mark, such as the command itself, stay as they are.
        return word.startsWith('@') ? QFile::decodeName(m_root.path()) + word.mid(1) : word;
    }

private:
    // A reference, so the device root has to outlive this object.
    const DeviceRoot &m_root;
    QString m_script;
    QProcess m_process;
};

// What a user planted, taken away again by root: "link CONTENT PATH",
// "move FROM TO", "swap-on-delete FOLDER CONTENT".
void undoAttack(const Attacker &attacker, const QStringList &commands)
{
    // Undone in reverse. After "move lib to lib.away" and "link other at lib", the link has to go
    // first; only then is the name free for the folder to be renamed back.
    for (auto it = commands.crbegin(); it != commands.crend(); ++it) {
        const QStringList words = it->split(' ');
        const QByteArray first = QFile::encodeName(attacker.hostPath(words.value(1)));
        const QByteArray second = QFile::encodeName(attacker.hostPath(words.value(2)));
        // Undone as far as it goes: a step the move already undid fails here.
        if (words[0] == QLatin1String("link")) {
            unlink(second.constData());
        } else if (words[0] == QLatin1String("move")) {
            (void)rename(second.constData(), first.constData());
        } else {
            // The swapping command left a link under the folder's name and the folder itself under
            // the same name with ".away". unlink does not remove folders, so a folder that stands
            // there again is left alone.
            unlink(first.constData());
            (void)rename((first + ".away").constData(), first.constData());
        }
    }
}

// Entries of `original` that stand whole in neither `atRoot` nor `atHome`
// (folders may stand in both; links are taken by their content's kind only).
QByteArray lostEntries(const Manifest &original, const Manifest &atRoot, const Manifest &atHome)
{
    // Cuts "l 777 0:0 mtime 1000000000 -> /usr/bin/foo" before the arrow. Type, mode, owner and
    // time still have to agree, but where the link leads may differ while a move is half done.
    const auto withoutTarget = [](const QByteArray &line) {
        return line.startsWith("l ") ? line.left(line.indexOf(" -> ")) : line;
    };
    QByteArray lost;
    for (auto it = original.cbegin(); it != original.cend(); ++it) {
        const QByteArray expected = withoutTarget(it.value());
        // One whole copy on either side is enough. A key that is missing gives an empty line,
        // which equals no expected one. For files the size and checksum are part of the
        // comparison, so a half-written copy does not count.
        if (!expected.startsWith("d ") && withoutTarget(atRoot.value(it.key())) != expected &&
            withoutTarget(atHome.value(it.key())) != expected)
            lost += "\n  " + it.key() + ": [" + it.value() + "]";
    }
    return lost;
}

// One row with home on the root file system, one with home on its own.
void addRowsForBothHomes()
{
    // The column has the name that the tests fetch it by, "homes"; QFETCH looks it up by that text
    // when the test runs.
    QTest::addColumn<Homes>("homes");
    QTest::newRow("home on the root file system") << Homes::OnRootFileSystem;
    QTest::newRow("home on a file system of its own") << Homes::OnFileSystemOfTheirOwn;
}

const QString NoRoomWarning =
    QStringLiteral("warning: Not enough space to move debug symbols back to root");
const QString WrongLinkWarning =
    QStringLiteral("warning: Debug symbols already moved, but target location is incorrect");

// Every regular file below the device's "/usr" and "/home" whose name
// starts with `prefix`: its content, by its host path; and every link:
// "-> " and its content.
QMap<QByteArray, QByteArray> filesNamed(const DeviceRoot &root, const QByteArray &prefix)
{
    // Walks the host paths without following links. With the trees at home the root path is just a
    // link, so a file there is listed once. Matching by prefix also finds versions set aside as
    // "file.c.devmode-kept-" and so on.
    QMap<QByteArray, QByteArray> found;
    for (const QByteArray &top : {QByteArray("/usr"), QByteArray("/home")}) {
        const int fd = open(root.host(top).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        walk(fd, QByteArray(),
             [&](int directoryFd, const QByteArray &relative, const struct stat &info) {
                 const QByteArray name = relative.mid(relative.lastIndexOf('/') + 1);
                 if (S_ISLNK(info.st_mode) && name.startsWith(prefix)) {
                     char content[PATH_MAX];
                     // Reads the link through its folder's descriptor. A link that vanished
                     // meanwhile gives -1, which is raised to 0 and recorded as empty content.
                     const ssize_t length =
                         readlinkat(directoryFd, name.constData(), content, sizeof content);
                     found.insert(top + '/' + relative,
                                  "-> " + QByteArray(content, int(qMax<ssize_t>(length, 0))));
                 }
                 if (!S_ISREG(info.st_mode) || !name.startsWith(prefix))
                     return;
                 QFile file;
                 const int in = openat(directoryFd, name.constData(), O_RDONLY | O_CLOEXEC);
                 if (in >= 0 && file.open(in, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
                     found.insert(top + '/' + relative, file.readAll());
             });
        close(fd);
    }
    return found;
}

uid_t ownerOf(const QByteArray &hostPath)
{
    struct stat info = {};
    // For a missing path the result is the all-ones user number, which equals neither root nor
    // 65534.
    return lstat(hostPath.constData(), &info) == 0 ? info.st_uid : uid_t(-1);
}

// Runs `work` in a child process whose system call filter fails the call
// `number` with `error`; the child's exit status, or -1.
int inChildWithCallFailing(long number, int error, const std::function<int()> &work)
{
    // The filter is put on the child's thread and ends with the child, so later tests in this
    // process keep the call working.
    const pid_t child = fork();
    if (child == 0) {
        if (!failCallOnThisThread(number, error))
            _exit(100);
        // _exit skips destructors and exit handlers. A normal exit could let the child take down
        // the mounts and the temporary folder that the parent still uses. What the child logs
        // stays in the child's memory, so callers can judge by the exit status alone; 100 means
        // that the filter could not be set.
        _exit(work());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A POSIX access ACL as "system.posix_acl_access" holds it: the owner
// rwx, the user nobody nothing, group and others nothing.
QByteArray restrictingAcl()
{
    // An entry takes eight bytes in little-endian order: two for the tag, two for the permissions,
    // four for the user or group number. Entries that name nobody in particular carry -1 as the
    // number.
    const auto entry = [](quint16 tag, quint16 permissions, quint32 id) {
        QByteArray bytes(8, 0);
        qToLittleEndian(tag, bytes.data());
        qToLittleEndian(permissions, bytes.data() + 2);
        qToLittleEndian(id, bytes.data() + 4);
        return bytes;
    };
    QByteArray acl(4, 0);
    qToLittleEndian(quint32(2), acl.data());
    // Four bytes of header and five entries make 44 bytes. The tags ascend, as the kernel
    // requires. Owner 7 with group, mask and others 0 agrees with mode 0700, so setting this list
    // does not change the mode that the test compares at the end.
    return acl + entry(0x01, 7, quint32(-1)) + entry(0x02, 0, 65534) + entry(0x04, 0, quint32(-1)) +
           entry(0x10, 0, quint32(-1)) + entry(0x20, 0, quint32(-1));
}

// The warning that a move kept what still changed in `path`, whose
// entries are `kept`.
QString keptWarning(const QByteArray &path, const Manifest &kept)
{
    // Folders are not counted: a home tree that kept "U" and "U/file.c" is reported as 1 entry.
    const auto entries = std::count_if(
        kept.cbegin(), kept.cend(), [](const QByteArray &line) { return !line.startsWith("d "); });
    return QStringLiteral("warning: %1 debug symbol entries that changed during the move are kept "
                          "in \"%2\"")
        .arg(entries)
        .arg(QString::fromLatin1(path));
}

int raceTrials()
{
    // The environment variable sets how many trials each race gets. Unset, unreadable, zero or
    // negative values fall back to 25.
    const int trials = qEnvironmentVariableIntValue("DEVMODE_RACE_TRIALS");
    return trials > 0 ? trials : 25;
}

} // namespace

// Has to stand at global scope, outside the unnamed namespace, and before the first use of Homes
// as a test data column.
Q_DECLARE_METATYPE(Homes)

class TestDebugTrees : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init and cleanup around each row of a test, so a row starts with an empty log
    // and its expectations cannot be met or spoiled by an earlier one.
    void init() { m_log = std::make_unique<LogRecorder>("devmode.system"); }
    void cleanup() { m_log.reset(); }

    void round_trips_keep_every_entry_data();
    void round_trips_keep_every_entry();
    void links_name_the_same_file_after_each_move_data();
    void links_name_the_same_file_after_each_move();
    void moving_home_puts_right_what_it_finds_at_the_root_paths_data();
    void moving_home_puts_right_what_it_finds_at_the_root_paths();
    void a_move_home_that_cannot_make_its_link_fails_and_leaves_no_home_tree_data();
    void a_move_home_that_cannot_make_its_link_fails_and_leaves_no_home_tree();
    void moving_home_leaves_an_empty_marker_whatever_stood_at_its_name_data();
    void moving_home_leaves_an_empty_marker_whatever_stood_at_its_name();
    void a_tree_top_whose_metadata_cannot_be_copied_is_not_moved_data();
    void a_tree_top_whose_metadata_cannot_be_copied_is_not_moved();
    void moving_back_needs_room_data();
    void moving_back_needs_room();
    void moving_back_into_an_ordinary_folder_keeps_both_versions_data();
    void moving_back_into_an_ordinary_folder_keeps_both_versions();
    void a_move_without_room_at_home_leaves_that_tree_where_it_was();
    void a_killed_move_is_finished_or_undone_by_the_next_request_data();
    void a_killed_move_is_finished_or_undone_by_the_next_request();
    void deep_trees_move_with_few_descriptors_data();
    void deep_trees_move_with_few_descriptors();
    void tree_size_counts_the_blocks_each_file_takes_once_data();
    void tree_size_counts_the_blocks_each_file_takes_once();
    void an_undo_merging_into_a_half_emptied_home_tree_keeps_links_and_folder_times();
    void hard_links_stay_links_in_each_tree_data();
    void hard_links_stay_links_in_each_tree();
    void the_facade_reports_each_move_once_on_the_main_thread();
    void a_user_who_can_write_at_home_steers_nothing_data();
    void a_user_who_can_write_at_home_steers_nothing();
    void only_the_daemons_own_layout_is_repaired_data();
    void only_the_daemons_own_layout_is_repaired();
    void a_folder_named_like_a_partial_copy_is_moved_like_any_other_data();
    void a_folder_named_like_a_partial_copy_is_moved_like_any_other();
    void a_chain_deeper_than_a_stack_moves_both_ways_data();
    void a_chain_deeper_than_a_stack_moves_both_ways();
    void a_save_in_the_instant_before_a_removal_stands_data();
    void a_save_in_the_instant_before_a_removal_stands();
    void readers_of_the_trees_hold_back_no_entry_data();
    void readers_of_the_trees_hold_back_no_entry();
    void races_with_users_and_writers_lose_leak_and_steer_nothing_data();
    void races_with_users_and_writers_lose_leak_and_steer_nothing();

private:
    std::unique_ptr<LogRecorder> m_log;
};

void TestDebugTrees::round_trips_keep_every_entry_data()
{
    addRowsForBothHomes();
}

void TestDebugTrees::round_trips_keep_every_entry()
{
    QFETCH(Homes, homes);
    DeviceRoot root(homes);
    buildDebugTrees(root);
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    // The state before the first move is the yardstick for both rounds. Files of the trees are
    // named by their root path in a manifest, so the same one serves for the trees at home and
    // back at root.
    const Manifest library = manifest(root, LibraryTree);
    const Manifest sources = manifest(root, SourceTree);
    // Nine folders, eight regular files, six links and three special files. The count guards
    // against a manifest that overlooks entries, since two equally incomplete ones would compare
    // equal.
    QCOMPARE(library.size(), 26);

    // A tree's top keeps its times too, though every move renames into it.
    const auto topModified = [&](const QByteArray &tree) {
        struct stat info = {};
        // Follows the root path as the device does, to the home tree after a move home. The
        // manifest lists what is below the top but not the top itself, hence this separate check.
        const int fd = openInRoot(root, tree, O_PATH);
        const bool known = fd >= 0 && fstat(fd, &info) == 0;
        close(fd);
        return known ? qint64(info.st_mtim.tv_sec) : -1;
    };
    // The second round starts from what the first one left behind, so traces of a finished move
    // that upset the next one would show.
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(moveHome(root), System::DebugMoveSucceeded);
        QCOMPARE(problemsAtHome(root), QString());
        QCOMPARE(topModified(LibraryTree), qint64(OldTimes[1].tv_sec));
        QCOMPARE(topModified(SourceTree), qint64(OldTimes[1].tv_sec));
        QCOMPARE(differences(library, manifest(root, LibraryTree)), QByteArray());
        QCOMPARE(differences(sources, manifest(root, SourceTree)), QByteArray());

        // Found at home already: both links are right and nothing is copied.
        const QByteArray before = inodes(root, LibraryTree) + inodes(root, SourceTree);
        QCOMPARE(moveHome(root), System::DebugMoveSucceeded);
        QCOMPARE(inodes(root, LibraryTree) + inodes(root, SourceTree), before);

        QCOMPARE(moveBack(root), System::DebugMoveSucceeded);
        QCOMPARE(problemsAtRoot(root), QString());
        QCOMPARE(topModified(LibraryTree), qint64(OldTimes[1].tv_sec));
        QCOMPARE(differences(library, manifest(root, LibraryTree)), QByteArray());
        QCOMPARE(differences(sources, manifest(root, SourceTree)), QByteArray());
    }
    // Ordinary moves are silent, so a single warning in either round fails the test.
    QCOMPARE(m_log->lines(), QStringList());
}

void TestDebugTrees::links_name_the_same_file_after_each_move_data()
{
    // The path is the link's root path and the content what it is made with. The last two columns
    // give the exact content expected after the move home and after the move back. A link made at
    // home has no expectation for the first, so that one is empty.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("madeAtHome");
    QTest::addColumn<QByteArray>("atHome");
    QTest::addColumn<QByteArray>("back");

    QTest::newRow(".debug link into its tree")
        << QByteArray("/usr/lib/debug/.build-id/ab/cdef.debug")
        << QByteArray("../../usr/bin/foo.debug") << false << QByteArray("../../usr/bin/foo.debug")
        << QByteArray("../../usr/bin/foo.debug");
    // An absolute link into its own tree is made relative by the first move: from
    // "/usr/lib/debug/a", one step up and then "usr/bin/foo.debug". In that form it is right in
    // both places, so the move back does not change it.
    QTest::newRow("absolute .debug link into its tree")
        << QByteArray("/usr/lib/debug/a/absolute.debug")
        << QByteArray("/usr/lib/debug/usr/bin/foo.debug") << false
        << QByteArray("../usr/bin/foo.debug") << QByteArray("../usr/bin/foo.debug");
    // At home the link lies in "/home/.system/usr/lib/debug/.build-id/ab", seven steps below the
    // root, hence seven times "../" before "usr/bin/foo". Back at "/usr/lib/debug/.build-id/ab",
    // four steps lead to "/usr" and the original content returns.
    QTest::newRow("relative link out of the trees")
        << QByteArray("/usr/lib/debug/.build-id/ab/cdef") << QByteArray("../../../../bin/foo")
        << false << QByteArray("../../../../../../../usr/bin/foo")
        << QByteArray("../../../../bin/foo");
    QTest::newRow("absolute link out of the trees")
        << QByteArray("/usr/lib/debug/outside") << QByteArray("/usr/bin/foo") << false
        << QByteArray("../../../../../usr/bin/foo") << QByteArray("../../bin/foo");
    QTest::newRow("header link inside the source tree")
        << QByteArray("/usr/src/debug/foo/src/x.h") << QByteArray("../include/x.h") << false
        << QByteArray("../include/x.h") << QByteArray("../include/x.h");
    // Both trees move together and keep their places relative to each other below the base, so a
    // relative link from one into the other needs no new content.
    QTest::newRow("link from the library tree into the source tree")
        << QByteArray("/usr/lib/debug/sources") << QByteArray("../../src/debug/foo") << false
        << QByteArray("../../src/debug/foo") << QByteArray("../../src/debug/foo");
    QTest::newRow("link to its own folder")
        << QByteArray("/usr/src/debug/foo/self") << QByteArray(".") << false << QByteArray(".")
        << QByteArray(".");
    QTest::newRow("dangling link")
        << QByteArray("/usr/lib/debug/gone.debug") << QByteArray("missing.debug") << false
        << QByteArray("missing.debug") << QByteArray("missing.debug");
    // The target lies below the base but in neither tree, so it stays put while the link moves.
    // From "/home/.system/usr/lib/debug" three steps reach the base; from "/usr/lib/debug" three
    // steps reach the root, and the path then goes down through "home/.system".
    QTest::newRow("link into /home/.system outside the trees")
        << QByteArray("/usr/lib/debug/tool") << QByteArray("/home/.system/opt/tool") << false
        << QByteArray("../../../opt/tool") << QByteArray("../../../home/.system/opt/tool");
    // Someone may add a link while the trees are at home and write the root path into it. The move
    // back has to recognize this as a target inside the tree, as it does the home path in the next
    // row.
    QTest::newRow("link made at home into the root path")
        << QByteArray("/usr/lib/debug/late.debug") << QByteArray("/usr/lib/debug/usr/bin/foo.debug")
        << true << QByteArray() << QByteArray("usr/bin/foo.debug");
    QTest::newRow("link made at home into the home tree")
        << QByteArray("/usr/src/debug/foo/late.h")
        << QByteArray("/home/.system/usr/src/debug/foo/include/x.h") << true << QByteArray()
        << QByteArray("include/x.h");
}

void TestDebugTrees::links_name_the_same_file_after_each_move()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, content);
    QFETCH(bool, madeAtHome);
    QFETCH(QByteArray, atHome);
    QFETCH(QByteArray, back);

    DeviceRoot root(Homes::OnFileSystemOfTheirOwn);
    root.file("/usr/bin/foo", "program");
    // Two tools with the same tail: a move that dropped the base from every home path would lead
    // the link to this one instead of the one below "/home/.system".
    root.file("/opt/tool", "tool");
    root.file("/home/.system/opt/tool", "another tool");
    root.file(LibraryTree + "/usr/bin/foo.debug", "symbols");
    root.file(SourceTree + "/foo/include/x.h", "header");
    if (!madeAtHome)
        root.link(path, content);
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    // Which file the link reaches before the move, or "dangling". The same answer is expected
    // after the move home and after the move back.
    const QByteArray resolved = resolve(root, path);

    QCOMPARE(moveHome(root), System::DebugMoveSucceeded);
    // A link made at home is written into the home tree directly, after the first move, so its
    // reference is taken from where it leads there.
    if (madeAtHome)
        root.link(HomeBase + path, content);
    else
        QCOMPARE(readLink(root.host(HomeBase + path)), atHome);
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    const QByteArray resolvedAtHome = resolve(root, path);
    if (!madeAtHome)
        QCOMPARE(resolvedAtHome, resolved);

    QCOMPARE(moveBack(root), System::DebugMoveSucceeded);
    QCOMPARE(readLink(root.host(path)), back);
    QCOMPARE(resolve(root, path), resolvedAtHome);
}

void TestDebugTrees::moving_home_puts_right_what_it_finds_at_the_root_paths_data()
{
    QTest::addColumn<QByteArray>("libraryLink");
    QTest::addColumn<bool>("homeTreeThere");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QByteArray>("linkAfter");
    QTest::addColumn<QByteArrayList>("homeTree");

    // An empty link column means that nothing stands at the library tree's root path. The last two
    // columns are the link's content and the names in the home tree after the move.
    const QByteArray rightLink = HomeBase + LibraryTree;
    QTest::newRow("no trees at all")
        << QByteArray() << false << QStringList() << rightLink << QByteArrayList{".dummy"};
    QTest::newRow("link to another place")
        << QByteArray("/opt/elsewhere") << false << QStringList{WrongLinkWarning} << rightLink
        << QByteArrayList{".dummy"};
    // The right link is already in place, so the home tree is made for it but gets no marker. The
    // expected list is therefore empty.
    QTest::newRow("link home, home tree missing")
        << rightLink << false << QStringList() << rightLink << QByteArrayList();
    // A relative link that leads to the home tree counts as right and keeps its text; the tree it
    // leads to is left as found, without a marker being added.
    QTest::newRow("relative link home")
        << QByteArray("../../home/.system/usr/lib/debug") << true << QStringList()
        << QByteArray("../../home/.system/usr/lib/debug") << QByteArrayList{"kept.debug"};
}

void TestDebugTrees::moving_home_puts_right_what_it_finds_at_the_root_paths()
{
    QFETCH(QByteArray, libraryLink);
    QFETCH(bool, homeTreeThere);
    QFETCH(QStringList, log);
    QFETCH(QByteArray, linkAfter);
    QFETCH(QByteArrayList, homeTree);

    DeviceRoot root(Homes::OnFileSystemOfTheirOwn);
    // The device root starts with empty trees at both root paths. They have to go, or there would
    // be folders to move and no place for the planted link.
    removeAll(root.host(LibraryTree));
    removeAll(root.host(SourceTree));
    root.file("/opt/elsewhere/other.debug", "not ours");
    if (!libraryLink.isEmpty())
        root.link(LibraryTree, libraryLink);
    if (homeTreeThere)
        root.file(HomeBase + LibraryTree + "/kept.debug", "at home");
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));

    QCOMPARE(moveHome(root), System::DebugMoveSucceeded);
    QCOMPARE(readLink(root.host(LibraryTree)), linkAfter);
    QCOMPARE(names(root.host(HomeBase + LibraryTree)), homeTree);
    // An empty name list alone would also fit a missing folder, so the folder itself is asked for.
    QVERIFY(QDir(QFile::decodeName(root.host(HomeBase + LibraryTree))).exists());
    // The wrong link is replaced, but what it led to is neither moved nor removed.
    QCOMPARE(names(root.host("/opt/elsewhere")), QByteArrayList{"other.debug"});
    QCOMPARE(readLink(root.host(SourceTree)), HomeBase + SourceTree);
    QCOMPARE(names(root.host(HomeBase + SourceTree)), QByteArrayList{".dummy"});
    QCOMPARE(m_log->lines(), log);
}

// Before any debug package is installed there is no root tree: the move home
// only makes the link, and a "/usr/lib" that takes no new entry (read-only,
// or out of inodes) fails it. The home tree it made for the link goes too.
void TestDebugTrees::a_move_home_that_cannot_make_its_link_fails_and_leaves_no_home_tree_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("read-only /usr/lib") << true;
    QTest::newRow("no inode left in /usr/lib") << false;
}

void TestDebugTrees::a_move_home_that_cannot_make_its_link_fails_and_leaves_no_home_tree()
{
    QFETCH(bool, readOnly);

    DeviceRoot root(Homes::OnFileSystemOfTheirOwn);
    removeAll(root.host(LibraryTree));
    removeAll(root.host(SourceTree));
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    const QByteArray usrLib = root.host("/usr/lib");
    const auto obstruct = [&] {
        // A tmpfs limited to one inode spends it on its own top folder, so making the link in it
        // fails with ENOSPC. Mounted over "/usr/lib", it also hides what was there.
        if (!readOnly)
            return mount("devmode-test", usrLib.constData(), "tmpfs", 0, "nr_inodes=1,mode=755") ==
                   0;
        // Two calls, because a bind mount ignores the read-only flag when it is first made; the
        // flag takes effect through a remount of the bind. The folder is bound onto itself, so its
        // contents stay visible.
        return mount(usrLib.constData(), usrLib.constData(), "none", MS_BIND, nullptr) == 0 &&
               mount("none", usrLib.constData(), "none", MS_BIND | MS_REMOUNT | MS_RDONLY,
                     nullptr) == 0;
    };
    QVERIFY(obstruct());

    const System::DebugMoveResult result = moveHome(root);
    // Taken down before the first check, so that the checks look at the real "/usr/lib" and not at
    // the obstruction.
    umount2(usrLib.constData(), MNT_DETACH);
    QCOMPARE(result, System::DebugMoveFailed);
    // The failed move has to leave the state it found: nothing at the root path, nothing at home,
    // and a layout that counts as right for trees at root.
    QVERIFY(!exists(root.host(LibraryTree)));
    QVERIFY(!exists(root.host(HomeBase + LibraryTree)));
    QCOMPARE(problemsAtRoot(root), QString());
    QVERIFY(DebugTrees::laidOut(root.path(), false));
    const QStringList lines = m_log->lines();
    // Only the first warning is compared: it has to name the step, the path and the error that the
    // obstruction causes, EROFS or ENOSPC.
    QVERIFY2(!lines.isEmpty() &&
                 lines.constFirst().startsWith(
                     "warning: Debug symbol move failed to make link \"/usr/lib/debug\" errno " +
                     QString::number(readOnly ? EROFS : ENOSPC)),
             qPrintable(lines.join('\n')));
}

// A marker left at home that is no empty file is replaced, never written
// through nor left as it was.
void TestDebugTrees::moving_home_leaves_an_empty_marker_whatever_stood_at_its_name_data()
{
    QTest::addColumn<bool>("asLink");
    QTest::newRow("a marker with content") << false;
    QTest::newRow("a marker that links to a root file") << true;
}

void TestDebugTrees::moving_home_leaves_an_empty_marker_whatever_stood_at_its_name()
{
    QFETCH(bool, asLink);

    DeviceRoot root(Homes::OnFileSystemOfTheirOwn);
    root.file(LibraryTree + "/usr/bin/foo.debug", "symbols");
    root.file("/victim/file", "precious");
    const QByteArray marker = HomeBase + LibraryTree + "/.dummy";
    // The link holds a host path, since the mover runs on the host here and a write through the
    // marker would have to arrive at the real victim file for the test to notice.
    if (asLink)
        root.link(marker, root.host("/victim/file"));
    else
        root.file(marker, "not empty");
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));

    QCOMPARE(moveHome(root), System::DebugMoveSucceeded);
    // lstat and the type check come before the size: a marker that was still a link must not be
    // judged by the file behind it.
    struct stat info = {};
    QVERIFY(lstat(root.host(marker).constData(), &info) == 0);
    QVERIFY(S_ISREG(info.st_mode));
    QCOMPARE(info.st_size, off_t(0));
    // "precious" has eight bytes. Emptying the marker through the link would have left this file
    // with none.
    QCOMPARE(QFile(QFile::decodeName(root.host("/victim/file"))).size(), qint64(8));
    QCOMPARE(problemsAtHome(root), QString());
}

// The copy of a tree top's owner, mode or attributes failing for a reason
// other than a refusal that the copy may pass over fails the move: the tree
// stays at root as it was, rather than going home open to everyone.
void TestDebugTrees::a_tree_top_whose_metadata_cannot_be_copied_is_not_moved_data()
{
    QTest::addColumn<long>("call");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("withAcl");
    // The system call numbers are cast to long to match the column's type, which the fetch checks.
    QTest::newRow("owner not set: EIO") << long(SYS_fchown) << int(EIO) << false;
    QTest::newRow("ACL not set: E2BIG") << long(SYS_fsetxattr) << int(E2BIG) << true;
}

void TestDebugTrees::a_tree_top_whose_metadata_cannot_be_copied_is_not_moved()
{
    QFETCH(long, call);
    QFETCH(int, error);
    QFETCH(bool, withAcl);

    DeviceRoot root(Homes::OnFileSystemOfTheirOwn);
    // Empty trees: the tops are all there is to copy.
    root.directory(LibraryTree, 0700);
    if (withAcl) {
        // Put on the source folder, so that the move has an ACL to copy and reaches the call that
        // is made to fail.
        const QByteArray acl = restrictingAcl();
        QVERIFY2(setxattr(root.host(LibraryTree).constData(), "system.posix_acl_access",
                          acl.constData(), size_t(acl.size()), 0) == 0,
                 qPrintable(qt_error_string(errno)));
    }
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));

    // The move runs in a child, so the failing call cannot affect the test's own steps. Its result
    // comes back as the exit status and is compared as a number.
    const int result = inChildWithCallFailing(call, error, [&] { return int(moveHome(root)); });
    QCOMPARE(result, int(System::DebugMoveFailed));
    QCOMPARE(problemsAtRoot(root), QString());
    struct stat info = {};
    // The folder that closed the tree to others still has its mode of 0700 at root, and the check
    // before it made sure that no home tree exists.
    QVERIFY(lstat(root.host(LibraryTree).constData(), &info) == 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
}

void TestDebugTrees::moving_back_needs_room_data()
{
    QTest::addColumn<Homes>("homes");
    QTest::addColumn<int>("rootMiB");
    QTest::addColumn<int>("treeMiB");
    QTest::addColumn<bool>("force");
    QTest::addColumn<System::DebugMoveResult>("result");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QString>("treesEndUp");

    const Homes own = Homes::OnFileSystemOfTheirOwn;
    // After the move home the root has its 400 MiB free again. Copies of 150 MiB would leave 250,
    // and a row further down shows that this is less than the reserve.
    QTest::newRow("no room") << own << 400 << 150 << false << System::DebugMoveNotEnoughSpace
                             << QStringList{NoRoomWarning} << "at home";
    // Forced, the same case succeeds without a warning, and the trees then stand in neither place.
    QTest::newRow("no room, forced")
        << own << 400 << 150 << true << System::DebugMoveSucceeded << QStringList() << "gone";
    // Nothing has to be copied here, yet the move is refused: the reserve is asked for even when
    // the trees are empty.
    QTest::newRow("empty trees, less than the reserve free")
        << own << 200 << 0 << false << System::DebugMoveNotEnoughSpace << QStringList{NoRoomWarning}
        << "at home";
    QTest::newRow("room") << own << 1024 << 150 << false << System::DebugMoveSucceeded
                          << QStringList() << "at root";
    QTest::newRow("room, forced") << own << 1024 << 150 << true << System::DebugMoveSucceeded
                                  << QStringList() << "at root";
    // Within one file system the files only get a second name: no room is
    // needed for them, but the reserve still is.
    QTest::newRow("home on the root file system, room for the reserve only")
        << Homes::OnRootFileSystem << 1024 << 400 << false << System::DebugMoveSucceeded
        << QStringList() << "at root";
    // On one file system the 150 MiB of files count against the same 400, which leaves 250 free.
    // No copy is needed, so the refusal comes from the reserve alone.
    QTest::newRow("home on the root file system, less than the reserve free")
        << Homes::OnRootFileSystem << 400 << 150 << false << System::DebugMoveNotEnoughSpace
        << QStringList{NoRoomWarning} << "at home";
    // One device number, but the kernel refuses links across the bind
    // mount: the files are copied, and need their room.
    QTest::newRow("home bound from the root file system, room for the reserve only")
        << Homes::BoundFromRootFileSystem << 700 << 250 << false << System::DebugMoveNotEnoughSpace
        << QStringList{NoRoomWarning} << "at home";
}

void TestDebugTrees::moving_back_needs_room()
{
    QFETCH(Homes, homes);
    QFETCH(int, rootMiB);
    QFETCH(int, treeMiB);
    QFETCH(bool, force);
    QFETCH(System::DebugMoveResult, result);
    QFETCH(QStringList, log);
    QFETCH(QString, treesEndUp);

    DeviceRoot root(homes, rootMiB);
    // The size is made up of files of 50 MiB: 150 gives three, "large0" to "large2", and 0 gives
    // none. The links and the source file are added for a tree with content only, since "large0"
    // has to exist for the link.
    for (int i = 0; i < treeMiB / 50; ++i)
        root.file(LibraryTree + "/large" + QByteArray::number(i) + ".debug",
                  bytes(50 * MiB, quint32(i)));
    if (treeMiB > 0) {
        root.link(LibraryTree + "/.build-id/00/11.debug", "../../large0.debug");
        root.file(SourceTree + "/foo/.hidden.c", "int main;");
    }
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    QCOMPARE(moveHome(root), System::DebugMoveSucceeded);
    // Taken at home, just before the move back. A refused move has to leave this unchanged, and a
    // successful one has to bring it to root whole, so one comparison serves both.
    const Manifest library = manifest(root, LibraryTree);
    const Manifest sources = manifest(root, SourceTree);

    QCOMPARE(moveBack(root, force), result);
    QCOMPARE(m_log->lines(), log);
    // Dropped trees have no content to compare, so this case ends after checking that neither the
    // root paths nor the home paths are left.
    if (treesEndUp == QLatin1String("gone")) {
        for (const QByteArray &tree :
             {LibraryTree, SourceTree, HomeBase + LibraryTree, HomeBase + SourceTree})
            QVERIFY2(!exists(root.host(tree)), tree.constData());
        return;
    }
    QCOMPARE(treesEndUp == QLatin1String("at home") ? problemsAtHome(root) : problemsAtRoot(root),
             QString());
    QCOMPARE(differences(library, manifest(root, LibraryTree)), QByteArray());
    QCOMPARE(differences(sources, manifest(root, SourceTree)), QByteArray());
}

void TestDebugTrees::moving_back_into_an_ordinary_folder_keeps_both_versions_data()
{
    QTest::addColumn<bool>("homeNewer");
    QTest::newRow("root version newer") << false;
    QTest::newRow("home version newer") << true;
}

void TestDebugTrees::moving_back_into_an_ordinary_folder_keeps_both_versions()
{
    QFETCH(bool, homeNewer);
    DeviceRoot root(Homes::OnFileSystemOfTheirOwn);
    root.file(LibraryTree + "/both.debug", "home version");
    root.file(LibraryTree + "/same.debug", "the same");
    root.file(LibraryTree + "/sub/home-only.debug", "from home");
    // Both copies of this file get the same time as well as the same content, so they count as one
    // entry and no second version is kept.
    QVERIFY(utimensat(AT_FDCWD, root.host(LibraryTree + "/same.debug").constData(), OldTimes, 0) ==
            0);
    QCOMPARE(moveHome(root), System::DebugMoveSucceeded);
    // Something put an ordinary folder back at the root path.
    removeAll(root.host(LibraryTree));
    root.file(LibraryTree + "/both.debug", "root version");
    root.file(LibraryTree + "/same.debug", "the same");
    root.file(LibraryTree + "/sub/root-only.debug", "from root");
    QVERIFY(utimensat(AT_FDCWD, root.host(LibraryTree + "/same.debug").constData(), OldTimes, 0) ==
            0);
    // Ageing one of the two versions makes the other the newer one, independent of the order in
    // which the test wrote them.
    const QByteArray older =
        homeNewer ? LibraryTree + "/both.debug" : HomeBase + LibraryTree + "/both.debug";
    QVERIFY(utimensat(AT_FDCWD, root.host(older).constData(), OldTimes, 0) == 0);
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));

    QCOMPARE(moveBack(root), System::DebugMoveSucceeded);
    QCOMPARE(problemsAtRoot(root), QString());
    // An equal entry is there once; of two different ones the newer keeps
    // the name and the other stands beside it.
    const QByteArrayList top = names(root.host(LibraryTree));
    // Sorted by name, the four are "both.debug", the kept version with its longer name,
    // "same.debug" and "sub". A second version of the equal file would make it five.
    QCOMPARE(top.size(), 4);
    QCOMPARE(top.mid(0, 1), QByteArrayList{"both.debug"});
    QVERIFY2(top[1].startsWith("both.debug.devmode-kept-"), top[1].constData());
    QCOMPARE(top.mid(2), (QByteArrayList{"same.debug", "sub"}));
    // The folder exists on both sides and is merged: one file comes from home, the other was at
    // root already.
    QCOMPARE(names(root.host(LibraryTree + "/sub")),
             (QByteArrayList{"home-only.debug", "root-only.debug"}));
    const auto content = [&](const QByteArray &name) {
        QFile file(QFile::decodeName(root.host(LibraryTree + '/' + name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QCOMPARE(content("both.debug"), homeNewer ? QByteArray("home version") : "root version");
    QCOMPARE(content(top[1]), homeNewer ? QByteArray("root version") : "home version");
    QCOMPARE(m_log->lines(),
             QStringList{QStringLiteral("warning: Debug symbol entry kept in two versions, the "
                                        "one in use \"%1/both.debug\" and beside it \"%1/%2\"")
                             .arg(QString::fromLatin1(LibraryTree), QString::fromLatin1(top[1]))});
}

void TestDebugTrees::a_move_without_room_at_home_leaves_that_tree_where_it_was()
{
    // Home has room for 40 MiB. The library tree's twelve files of 5 MiB make 60 and cannot fit,
    // while the source tree's single file of 5 MiB can.
    DeviceRoot root(Homes::OnFileSystemOfTheirOwn, 1024, 40);
    for (int i = 0; i < 12; ++i)
        root.file(LibraryTree + "/large" + QByteArray::number(i) + ".debug",
                  bytes(5 * MiB, quint32(i)));
    for (int i = 0; i < 200; ++i)
        root.file(LibraryTree + "/small/" + QByteArray::number(i) + ".debug",
                  bytes(3000, quint32(100 + i)));
    root.link(LibraryTree + "/.build-id/00/11.debug", "../../large0.debug");
    root.file(SourceTree + "/foo/x.c", bytes(5 * MiB, 7));
    root.age(LibraryTree);
    root.age(SourceTree);
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    const Manifest library = manifest(root, LibraryTree);
    const Manifest sources = manifest(root, SourceTree);

    QCOMPARE(moveHome(root), System::DebugMoveFailed);
    // The library tree that did not fit is where it was, with no copy left
    // at home; the source tree, which fit, went home and came back, so that
    // the layout is the one the failure tells. The warning names the step,
    // the entry and the error.
    QVERIFY(isFolder(root.host(LibraryTree)));
    // The parent folder at home may remain, but neither a tree nor a partial copy under another
    // name may be left in it.
    QCOMPARE(names(root.host(HomeBase + "/usr/lib")), QByteArrayList());
    QCOMPARE(differences(library, manifest(root, LibraryTree)), QByteArray());
    QCOMPARE(problemsAtRoot(root), QString());
    QCOMPARE(differences(sources, manifest(root, SourceTree)), QByteArray());
    // The entry that meets the full file system is not fixed, so the pattern leaves its path open
    // below the tree. The error is fixed: 28 is ENOSPC.
    const QRegularExpression noRoom(
        R"(^warning: Debug symbol move failed to copy "/home/\.system/usr/lib/debug/\S+" )"
        R"(errno 28 "No space left on device"$)");
    QCOMPARE(m_log->lines().size(), 1);
    QVERIFY2(noRoom.match(m_log->lines().constFirst()).hasMatch(),
             qPrintable(m_log->lines().constFirst()));
    // Emptied so that the check at the end covers the second move alone.
    m_log->clear();

    // With room again, the next move finishes the job.
    QVERIFY(root.resizeHome(1024));
    QCOMPARE(moveHome(root), System::DebugMoveSucceeded);
    QCOMPARE(problemsAtHome(root), QString());
    QCOMPARE(differences(library, manifest(root, LibraryTree)), QByteArray());
    QCOMPARE(differences(sources, manifest(root, SourceTree)), QByteArray());
    QCOMPARE(m_log->lines(), QStringList());
}

void TestDebugTrees::a_killed_move_is_finished_or_undone_by_the_next_request_data()
{
    QTest::addColumn<Homes>("homes");
    QTest::addColumn<bool>("toHome");
    QTest::addColumn<bool>("nextToHome");
    // Eight rows: two places for home, two directions for the killed move, and a next request that
    // either repeats the direction or reverses it.
    for (const Homes homes : {Homes::OnRootFileSystem, Homes::OnFileSystemOfTheirOwn}) {
        const char *where =
            homes == Homes::OnRootFileSystem ? "one file system" : "across file systems";
        for (const bool toHome : {true, false}) {
            for (const bool nextToHome : {toHome, !toHome}) {
                QTest::addRow("%s %s, then %s", toHome ? "to home" : "back", where,
                              nextToHome == toHome ? "finished" : "undone")
                    << homes << toHome << nextToHome;
            }
        }
    }
}

void TestDebugTrees::a_killed_move_is_finished_or_undone_by_the_next_request()
{
    QFETCH(Homes, homes);
    QFETCH(bool, toHome);
    QFETCH(bool, nextToHome);

    DeviceRoot root(homes);
    root.file("/usr/bin/foo", "program");
    // Rebuilds the trees from nothing for every round. For a move back they are first brought home
    // in this process, so that the tool starts from a finished layout.
    const auto prepare = [&] {
        root.reset();
        buildLargeTrees(root);
        if (!toHome)
            moveHome(root);
    };
    prepare();
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    // Reading through the root paths gives the same manifest wherever the trees stand, so this one
    // is valid for both directions and for the state after a kill.
    const Manifest library = withoutFolderTimes(manifest(root, LibraryTree));
    const Manifest sources = withoutFolderTimes(manifest(root, SourceTree));

    // An uninterrupted run shows how long a move takes, so that the kills
    // can land anywhere in it.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(runTool(root, toHome), int(System::DebugMoveSucceeded));
    // In microseconds, the unit usleep takes. The span includes the start of the process, so some
    // kills come before the first entry is moved.
    const qint64 span = clock.nsecsElapsed() / 1000;

    int killed = 0;
    for (int round = 0; round < 8; ++round) {
        prepare();
        QProcess tool;
        tool.start(QStringLiteral(DEBUGMOVE_TOOL),
                   {QFile::decodeName(root.path()),
                    toHome ? QStringLiteral("home") : QStringLiteral("back")});
        QVERIFY(tool.waitForStarted());
        // A random wait below the measured span. A move that happens to finish sooner is not
        // counted as killed, but its round goes through the same checks.
        QThread::usleep(
            static_cast<unsigned long>(QRandomGenerator::global()->bounded(quint32(span))));
        ::kill(pid_t(tool.processId()), SIGKILL);
        tool.waitForFinished(-1);
        killed += tool.exitStatus() == QProcess::CrashExit ? 1 : 0;
        // Wherever the move stopped, the device reaches every file at the root paths.
        QCOMPARE(lostEntries(library, manifest(root, LibraryTree), Manifest()), QByteArray());
        QCOMPARE(lostEntries(sources, manifest(root, SourceTree), Manifest()), QByteArray());

        // The next request runs without any repair in between and has to cope with whatever the
        // kill left, partial copies included.
        QCOMPARE(runTool(root, nextToHome), int(System::DebugMoveSucceeded));
        QCOMPARE(nextToHome ? problemsAtHome(root) : problemsAtRoot(root), QString());
        QCOMPARE(differences(library, withoutFolderTimes(manifest(root, LibraryTree))),
                 QByteArray());
        QCOMPARE(differences(sources, withoutFolderTimes(manifest(root, SourceTree))),
                 QByteArray());
    }
    qInfo("%d of 8 moves were killed part way (a full move took %lld us)", killed, span);
    // If no kill had landed in a running move, the checks above would have shown nothing about
    // interrupted ones.
    QVERIFY(killed > 0);
}

void TestDebugTrees::deep_trees_move_with_few_descriptors_data()
{
    addRowsForBothHomes();
}

void TestDebugTrees::deep_trees_move_with_few_descriptors()
{
    QFETCH(Homes, homes);
    // 200 levels of 40-byte names: paths of 8 KiB, more folders than the
    // mover may open.
    const int depth = 200;
    const int openFiles = 64;
    DeviceRoot root(homes);
    root.file(LibraryTree + "/top.debug", "top");
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    // The chain is built from folder to folder by descriptor. Its full path, 200 times 41 bytes,
    // is longer than the kernel takes in one call.
    int folder = open(root.host(LibraryTree).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && folder >= 0; ++level) {
        // The level number padded on the left to 40 characters with the letter d, so that names
        // differ from level to level.
        const QByteArray name = QByteArray::number(level).rightJustified(40, 'd');
        // A file at levels 0, 20 and so on up to 180, ten in all, so that content has to survive
        // at many depths.
        if (level % 20 == 0) {
            const int file = openat(folder, "f.debug", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            QVERIFY(file >= 0 && write(file, name.constData(), size_t(name.size())) > 0);
            close(file);
        }
        QVERIFY(mkdirat(folder, name.constData(), 0755) == 0);
        const int next = openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The parent is closed as soon as the child is open, so the building holds two folders at
        // most.
        close(folder);
        folder = next;
    }
    // A link at the bottom that needs new content wherever the tree goes.
    QVERIFY(symlinkat("/usr/lib/debug/top.debug", folder, "top.debug") == 0);
    close(folder);
    const Manifest library = manifest(root, LibraryTree);
    // One file at the top, 200 folders, ten files on the way down and the link at the bottom: 212
    // entries.
    QCOMPARE(library.size(), 1 + depth + depth / 20 + 1);

    for (const bool toHome : {true, false}) {
        QProcess tool;
        // The limit of 64 open files applies to the tool alone. The test's own walk keeps one
        // descriptor per level and would not get through with so few.
        tool.start(QStringLiteral("prlimit"),
                   {QStringLiteral("--nofile=%1").arg(openFiles), QStringLiteral(DEBUGMOVE_TOOL),
                    QFile::decodeName(root.path()),
                    toHome ? QStringLiteral("home") : QStringLiteral("back")});
        QVERIFY(tool.waitForFinished(-1));
        QCOMPARE(tool.exitCode(), int(System::DebugMoveSucceeded));
        QCOMPARE(toHome ? problemsAtHome(root) : problemsAtRoot(root), QString());
        QCOMPARE(differences(library, manifest(root, LibraryTree)), QByteArray());
    }
}

void TestDebugTrees::tree_size_counts_the_blocks_each_file_takes_once_data()
{
    // On tmpfs a file takes whole 4 KiB pages, a short link or a folder none.
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<qint64>("size");

    // An entry is written as a kind, a name and an argument, separated by single spaces, and the
    // test takes it apart in that form.
    QTest::newRow("missing folder") << QStringList{"missing"} << qint64(0);
    QTest::newRow("empty folder") << QStringList() << qint64(0);
    QTest::newRow("files") << QStringList{"file a 10", "file b 20"} << qint64(8192);
    // Two small files take a page each, 8192 bytes together; the folders add nothing.
    QTest::newRow("hidden and nested")
        << QStringList{"file .h 5", "file d/e/f 7", "folder empty"} << qint64(8192);
    QTest::newRow("a file bigger than a page") << QStringList{"file a 5000"} << qint64(8192);
    // One page for the file and one for the link of 300 characters, which is too long to be stored
    // in the inode. The short link takes none, and its target is not counted a second time through
    // it.
    QTest::newRow("links by their own blocks")
        << QStringList{"file target 1000", "link l target", "link long " + QString(300, 'x')}
        << qint64(8192);
    QTest::newRow("dangling link") << QStringList{"link gone nowhere/at/all"} << qint64(0);
    QTest::newRow("link to a folder")
        << QStringList{"file sub/x 100", "link up sub"} << qint64(4096);
    QTest::newRow("fifo") << QStringList{"fifo pipe", "file x 1"} << qint64(4096);
    // 5000 bytes take two pages. Two further names for the same file add nothing, though one of
    // them lies in another folder.
    QTest::newRow("a file with three names once")
        << QStringList{"file a 5000", "name b a", "name sub/c a"} << qint64(8192);
    // The file is a gigabyte long by its length, but just the page at its end has blocks. A size
    // taken from the length would refuse a move that fits.
    QTest::newRow("a sparse file by its data")
        << QStringList{"sparse holes 1073741824"} << qint64(4096);
}

void TestDebugTrees::tree_size_counts_the_blocks_each_file_takes_once()
{
    QFETCH(QStringList, entries);
    QFETCH(qint64, size);

    DeviceRoot root(Homes::OnRootFileSystem);
    for (const QString &entry : entries) {
        const QStringList parts = entry.split(' ');
        const QByteArray path = LibraryTree + '/' + parts.value(1).toLatin1();
        if (parts[0] == QLatin1String("missing")) {
            removeAll(root.host(LibraryTree));
        } else if (parts[0] == QLatin1String("file")) {
            root.file(path, QByteArray(parts[2].toInt(), 'x'));
        } else if (parts[0] == QLatin1String("name")) {
            // The folder for the further name is made first, as link() does not create it. The
            // file it refers to must have been listed earlier in the row.
            root.directory(path.left(path.lastIndexOf('/')));
            QVERIFY(link(root.host(LibraryTree + '/' + parts[2].toLatin1()).constData(),
                         root.host(path).constData()) == 0);
        } else if (parts[0] == QLatin1String("sparse")) {
            // One page of data at the end of a large hole.
            root.file(path, QByteArray());
            QFile file(QFile::decodeName(root.host(path)));
            // Opened for reading and writing, then written beyond the end: the skipped range stays
            // a hole without blocks.
            QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(parts[2].toLongLong()) &&
                    file.write(QByteArray(4096, 'x')) == 4096);
        } else if (parts[0] == QLatin1String("link")) {
            root.link(path, parts[2].toLatin1());
        } else if (parts[0] == QLatin1String("folder")) {
            root.directory(path);
        } else {
            root.node(path, S_IFIFO | 0600);
        }
    }
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    QCOMPARE(DebugTrees::directoryTreeSize(root.path(), LibraryTree), size);
}

// A move back cut short while it emptied the home tree, undone: the home tree
// holds copies of some names of a file with several names, and folders whose
// times its emptying changed. The undo adds the other names as names of
// those copies, whichever name it meets first, and gives the folders the
// times of the tree in use.
void TestDebugTrees::an_undo_merging_into_a_half_emptied_home_tree_keeps_links_and_folder_times()
{
    DeviceRoot root(Homes::OnFileSystemOfTheirOwn);
    const QByteArray home = HomeBase + LibraryTree;
    // Two files with two names each. In the first pair the cut move left the name in the later
    // folder, in the second both names share a folder; in both cases the name still at home is the
    // second in alphabetical order.
    root.file(LibraryTree + "/one/a.debug", bytes(5000, 1));
    root.file(LibraryTree + "/three/c.debug", bytes(6000, 2));
    root.directory(LibraryTree + "/two");
    QVERIFY(link(root.host(LibraryTree + "/one/a.debug").constData(),
                 root.host(LibraryTree + "/two/b.debug").constData()) == 0);
    QVERIFY(link(root.host(LibraryTree + "/three/c.debug").constData(),
                 root.host(LibraryTree + "/three/d.debug").constData()) == 0);
    // What the cut move left at home: a copy under one name of each file.
    root.file(home + "/two/b.debug", bytes(5000, 1));
    root.file(home + "/three/d.debug", bytes(6000, 2));
    root.age(LibraryTree);
    // Both sides get the same times, so the copies at home count as equal to the files at root and
    // are not kept as second versions.
    root.age(home);
    // A null time means now. This puts the two folders in the state that removing entries leaves
    // behind: newer than the same folders at root.
    for (const QByteArray &folder : {home + "/two", home + "/three"})
        QVERIFY(utimensat(AT_FDCWD, root.host(folder).constData(), nullptr, 0) == 0);
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    const Manifest library = manifest(root, LibraryTree);

    QCOMPARE(moveHome(root), System::DebugMoveSucceeded);
    QCOMPARE(problemsAtHome(root), QString());
    QCOMPARE(differences(library, manifest(root, LibraryTree)), QByteArray());
    const auto inodeOf = [&](const QByteArray &name) {
        struct stat info = {};
        return lstat(root.host(home + name).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
    };
    // The helper gives 0 for a missing name, so two missing names would compare equal in the lines
    // below. This check rules that out.
    QVERIFY(inodeOf("/one/a.debug") != 0 && inodeOf("/three/c.debug") != 0);
    // Equal inodes show that the added name belongs to the copy already at home. A second copy
    // would have the same content and pass the manifest comparison.
    QCOMPARE(inodeOf("/two/b.debug"), inodeOf("/one/a.debug"));
    QCOMPARE(inodeOf("/three/d.debug"), inodeOf("/three/c.debug"));
    QCOMPARE(m_log->lines(), QStringList());
}

void TestDebugTrees::hard_links_stay_links_in_each_tree_data()
{
    addRowsForBothHomes();
}

void TestDebugTrees::hard_links_stay_links_in_each_tree()
{
    QFETCH(Homes, homes);
    DeviceRoot root(homes);
    root.file(LibraryTree + "/usr/lib/libfoo.so.debug", bytes(20000, 1));
    root.file(LibraryTree + "/usr/lib/libbar.so.debug", bytes(100, 2));
    root.directory(LibraryTree + "/.dwz");
    root.directory(LibraryTree + "/usr/lib/sub");
    // Three names in three different folders, so the move has to remember a file it has met across
    // folders and not just within one.
    const QByteArrayList names{"/usr/lib/libfoo.so.debug", "/.dwz/foo", "/usr/lib/sub/foo"};
    for (int i = 1; i < names.size(); ++i)
        QVERIFY(link(root.host(LibraryTree + names[0]).constData(),
                     root.host(LibraryTree + names[i]).constData()) == 0);
    root.node(LibraryTree + "/fifo", S_IFIFO | 0600);
    // A special file with two names, which has no content to copy but whose names have to stay one
    // inode all the same.
    QVERIFY(link(root.host(LibraryTree + "/fifo").constData(),
                 root.host(LibraryTree + "/fifo2").constData()) == 0);
    root.age(LibraryTree);
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    const Manifest library = manifest(root, LibraryTree);
    // Counts the blocks of a file with several names once. If a move made separate copies, the
    // size asked for after it would be larger.
    const qint64 size = DebugTrees::directoryTreeSize(root.path(), LibraryTree);

    // Where the device reaches each name, which inode it has.
    const auto inodeOf = [&](const QByteArray &name) {
        struct stat info = {};
        // Reaches the name through the root path in either layout and does not follow a link in
        // the last place. A name that is missing gives 0.
        const int fd = openInRoot(root, LibraryTree + name, O_PATH | O_NOFOLLOW);
        const bool known = fd >= 0 && fstat(fd, &info) == 0;
        close(fd);
        return known ? quint64(info.st_ino) : 0;
    };
    for (const bool toHome : {true, false}) {
        QCOMPARE(DebugTrees::runMove(root.path(), toHome, false), System::DebugMoveSucceeded);
        QCOMPARE(differences(library, manifest(root, LibraryTree)), QByteArray());
        for (const QByteArray &name : names)
            QCOMPARE(inodeOf(name), inodeOf(names[0]));
        QVERIFY(inodeOf(names[0]) != 0);
        // The other way round: files that were separate must not end up as names of one inode.
        QVERIFY(inodeOf("/usr/lib/libbar.so.debug") != inodeOf(names[0]));
        QCOMPARE(inodeOf("/fifo2"), inodeOf("/fifo"));
        // The size is asked for at the place where the tree really stands, at home after the first
        // pass and at root after the second.
        const QByteArray tree = toHome ? HomeBase + LibraryTree : LibraryTree;
        QCOMPARE(DebugTrees::directoryTreeSize(root.path(), tree), size);
    }
}

void TestDebugTrees::the_facade_reports_each_move_once_on_the_main_thread()
{
    // The facade moves the device's own trees: only ever on a simulated device.
    if (qEnvironmentVariableIsEmpty("SIMDEVICE_ACTIVE"))
        QSKIP("moves the real /usr/lib/debug: runs on the simulated device only");
    QFile symbols(QStringLiteral("/usr/lib/debug/facade.debug"));
    QVERIFY(symbols.open(QIODevice::WriteOnly));
    symbols.write("symbols");
    symbols.close();

    System system;
    QList<System::DebugMoveResult> results;
    QList<QThread *> threads;
    // With a direct connection the function runs on the thread that emits the signal, so the
    // thread it notes is the emitting one. A queued connection would have moved the call to this
    // thread and hidden the difference.
    connect(
        &system, &System::debugSymbolsMoved, this,
        [&](System::DebugMoveResult result) {
            results << result;
            threads << QThread::currentThread();
        },
        Qt::DirectConnection);

    for (const bool toHome : {true, false}) {
        results.clear();
        threads.clear();
        QVERIFY(system.moveDebugSymbols(toHome, false));
        // The call returns before the result is reported. It arrives once the event loop runs,
        // which the next check does while it waits.
        QCOMPARE(results.size(), 0);
        QTRY_COMPARE(results.size(), 1);
        // One report has come; now everything that could bring a second is run to its end: the
        // pool's work, pending events and delayed deletions. Only then do the checks for exactly
        // one report mean something.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(results, QList<System::DebugMoveResult>{System::DebugMoveSucceeded});
        QCOMPARE(threads, QList<QThread *>{QCoreApplication::instance()->thread()});
        QCOMPARE(QFileInfo(QStringLiteral("/usr/lib/debug")).isSymLink(), toHome);
        QVERIFY(QFile::exists(toHome ? QStringLiteral("/home/.system/usr/lib/debug/facade.debug")
                                     : QStringLiteral("/usr/lib/debug/facade.debug")));
    }
    QCOMPARE(m_log->lines(), QStringList());
}

void TestDebugTrees::a_user_who_can_write_at_home_steers_nothing_data()
{
    // The folder handed over is given to the user "nobody" before the commands run. The log column
    // holds regular expressions, and the last one tells whether the move is to succeed in spite of
    // the commands.
    QTest::addColumn<bool>("toHome");
    QTest::addColumn<QByteArray>("handedOver");
    QTest::addColumn<QStringList>("attack");
    QTest::addColumn<QStringList>("log"); // patterns
    QTest::addColumn<bool>("switched");

    // The path is escaped because its dots would otherwise match other characters. The refusal
    // names the folder that the user owns, not the entry planted in it.
    const auto refusal = [](const char *path) {
        return QStringList{QRegularExpression::escape(
            QStringLiteral("warning: Debug symbols not moved, unsafe path \"%1\"").arg(path))};
    };
    QTest::newRow("marker planted as a link to a file")
        << true << QByteArray("/home/.system/usr/lib/debug")
        << QStringList{"link @/victim/file @/home/.system/usr/lib/debug/.dummy"}
        << refusal("/home/.system/usr/lib/debug") << false;
    QTest::newRow("home tree a link to the root tree")
        << true << QByteArray("/home/.system/usr/lib")
        << QStringList{"link @/usr/lib/debug @/home/.system/usr/lib/debug"}
        << refusal("/home/.system/usr/lib") << false;
    QTest::newRow("home tree a link to /etc")
        << true << QByteArray("/home/.system/usr/lib")
        << QStringList{"link @/etc @/home/.system/usr/lib/debug"}
        << refusal("/home/.system/usr/lib") << false;
    // The user renames the real folder away and puts a link in its place, so the same path now
    // leads to a folder named "debug" that is no part of the trees.
    QTest::newRow("folder above the home tree a link to another debug folder")
        << false << QByteArray("/home/.system/usr")
        << QStringList{"move @/home/.system/usr/lib @/home/.system/usr/lib.away",
                       "link @/opt/other @/home/.system/usr/lib"}
        << refusal("/home/.system/usr") << false;
    // Nothing is handed over, because the folder "user/x" in the tree belongs to the user from the
    // start. This command runs alongside the move and acts once files begin to vanish from the
    // folder.
    QTest::newRow("folder in the tree swapped for a link while sources are removed")
        << true << QByteArray()
        << QStringList{"swap-on-delete @/usr/lib/debug/user/x @/victim"}
        // The link found in its place later is moved too, beside the folder.
        << QStringList{R"(warning: Debug symbol entry kept in two versions, the one in use )"
                       R"("/home/\.system/usr/lib/debug/user/x" and beside it )"
                       R"("/home/\.system/usr/lib/debug/user/x\.devmode-kept-[0-9a-f]{16}")"}
        << true;
}

void TestDebugTrees::a_user_who_can_write_at_home_steers_nothing()
{
    QFETCH(bool, toHome);
    QFETCH(QByteArray, handedOver);
    QFETCH(QStringList, attack);
    QFETCH(QStringList, log);
    QFETCH(bool, switched);

    DeviceRoot root(Homes::OnFileSystemOfTheirOwn);
    root.file(LibraryTree + "/usr/bin/foo.debug", "symbols");
    root.link(LibraryTree + "/.build-id/ab/cdef.debug", "../../usr/bin/foo.debug");
    // A folder in the tree that a user owns.
    for (int i = 0; i < 400; ++i)
        root.file(LibraryTree + "/user/x/f" + QByteArray::number(i), "tree file");
    for (const QByteArray &folder : {LibraryTree + "/user", LibraryTree + "/user/x"})
        root.own(folder, 65534, 65534);
    root.file(SourceTree + "/foo/x.h", "header");
    // Files outside the trees that root could be steered to.
    root.file("/victim/file", "precious");
    // The same names as in the user's folder, "f0" to "f399". A removal that followed the swapped
    // link would find and delete them here.
    for (int i = 0; i < 400; ++i)
        root.file("/victim/f" + QByteArray::number(i), "victim file");
    root.file("/etc/shadow", "secret", 0600);
    root.file("/opt/other/debug/other.debug", "not ours");
    // For a move back the trees are brought home first, and the folder is handed over after that,
    // when it exists as part of the home tree.
    if (!toHome)
        QCOMPARE(moveHome(root), System::DebugMoveSucceeded);
    if (!handedOver.isEmpty()) {
        root.directory(handedOver);
        root.own(handedOver, 65534, 65534);
    }
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    const Manifest library = manifest(root, LibraryTree);
    const Manifest sources = manifest(root, SourceTree);
    const auto outside = [&] {
        return manifest(root, "/victim").values() + manifest(root, "/etc").values() +
               manifest(root, "/opt").values();
    };
    // What root could have been led to change, recorded before the user acts: type, mode, owner,
    // time and content of what is below the three folders.
    const QByteArrayList outsideBefore = outside();

    Attacker attacker(root);
    const bool swap = attack.first().startsWith(QLatin1String("swap"));
    if (swap) {
        attacker.start(attack.first());
        // The move must not start before the script is watching. Commands of the other kind are
        // finished before the move begins and need no such signal.
        QVERIFY(attacker.waitFor("ready"));
    } else {
        for (const QString &command : attack)
            QVERIFY2(attacker.run(command), qPrintable(command));
    }

    const System::DebugMoveResult result = DebugTrees::runMove(root.path(), toHome, false);
    if (swap)
        QVERIFY(attacker.waitFor("swapped") && attacker.finished());
    // Compared before the planted links are taken away, since the undoing itself acts as root in
    // the same folders.
    QCOMPARE(outside(), outsideBefore);
    undoAttack(attacker, attack);
    for (const QByteArray &tree : {LibraryTree, SourceTree}) {
        // Read as a root tree only if a real folder stands there. Through a link, the home tree
        // would be counted as both sides.
        const Manifest atRoot = isFolder(root.host(tree)) ? manifest(root, tree) : Manifest();
        QCOMPARE(lostEntries(tree == LibraryTree ? library : sources, atRoot,
                             manifest(root, HomeBase + tree)),
                 QByteArray());
    }
    QCOMPARE(result, switched ? System::DebugMoveSucceeded : System::DebugMoveFailed);
    const QStringList lines = m_log->lines();
    // The numbers must match too, so an additional warning fails the test; each pattern then has
    // to fit its line from beginning to end.
    QCOMPARE(lines.size(), log.size());
    for (int i = 0; i < log.size(); ++i)
        QVERIFY2(QRegularExpression('^' + log[i] + '$').match(lines[i]).hasMatch(),
                 qPrintable(lines[i]));
}

void TestDebugTrees::only_the_daemons_own_layout_is_repaired_data()
{
    // The library tree's root path as found, with home debug off and no
    // home tree.
    QTest::addColumn<QString>("found");
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<QString>("leftAfterMovingBack"); // "link", "folder"
    // A link that leads neither home nor to a tree of the daemon's is left as it is, and the
    // layout counts as being in place.
    QTest::newRow("a person's own link elsewhere") << "own link" << true << "link";
    QTest::newRow("nothing at the root path") << "nothing" << true << "folder";
    QTest::newRow("the daemon's link to a home tree that is gone")
        << "link home" << false << "folder";
    // The link beside the root path belongs to root, so it counts as the daemon's: the layout is
    // not in place until a move has removed it.
    QTest::newRow("a link the daemon left beside the root path")
        << "leftover link" << false << "folder";
    // The same link, but owned by a user. It does not make the layout count as broken, and the
    // move back leaves it standing.
    QTest::newRow("a link a user may have made beside the root path")
        << "user's partial name" << true << "folder";
}

void TestDebugTrees::only_the_daemons_own_layout_is_repaired()
{
    QFETCH(QString, found);
    QFETCH(bool, inPlace);
    QFETCH(QString, leftAfterMovingBack);
    DeviceRoot root(Homes::OnFileSystemOfTheirOwn);
    removeAll(root.host(LibraryTree));
    root.file("/opt/dbg/own.debug", "a person's own");
    const QByteArray beside = "/usr/lib/.devmode-partial-0123456789abcdef";
    if (found == QLatin1String("own link"))
        root.link(LibraryTree, "/opt/dbg");
    else if (found == QLatin1String("link home"))
        root.link(LibraryTree, HomeBase + LibraryTree);
    else if (found != QLatin1String("nothing"))
        root.link(beside, HomeBase + LibraryTree);
    if (found == QLatin1String("user's partial name"))
        root.own(beside, 65534, 65534);
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));

    // Asked before the move, so the answer describes the layout as found.
    QCOMPARE(DebugTrees::laidOut(root.path(), false), inPlace);
    QCOMPARE(moveBack(root), System::DebugMoveSucceeded);
    if (leftAfterMovingBack == QLatin1String("link")) {
        QCOMPARE(readLink(root.host(LibraryTree)), QByteArray("/opt/dbg"));
    } else {
        QVERIFY(isFolder(root.host(LibraryTree)));
        QCOMPARE(names(root.host(LibraryTree)), QByteArrayList());
    }
    QCOMPARE(names(root.host("/opt/dbg")), QByteArrayList{"own.debug"});
    // Root's leftover is gone, the user's link remains, and in the other rows nothing ever stood
    // at this path.
    QCOMPARE(exists(root.host(beside)), found == QLatin1String("user's partial name"));
    QVERIFY(DebugTrees::laidOut(root.path(), false) ||
            found == QLatin1String("user's partial name"));
    QCOMPARE(m_log->lines(), QStringList());
}

void TestDebugTrees::a_folder_named_like_a_partial_copy_is_moved_like_any_other_data()
{
    addRowsForBothHomes();
}

// A user renames a folder of root's, which they may not empty, in a folder
// of their own to a name the daemon uses for its copies.
void TestDebugTrees::a_folder_named_like_a_partial_copy_is_moved_like_any_other()
{
    QFETCH(Homes, homes);
    DeviceRoot root(homes);
    const QByteArray folder = SourceTree + "/user/.devmode-partial-1-1";
    root.file(folder + "/root.c", "root's file");
    root.file(SourceTree + "/user/own.c", "the user's file");
    root.own(SourceTree + "/user", 65534, 65534);
    root.own(SourceTree + "/user/own.c", 65534, 65534);
    // The folder belongs to root and is closed to writing, inside a folder that belongs to the
    // user. It is sealed after its file is in it.
    root.directory(folder, 0555);
    root.age(SourceTree);
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    const Manifest sources = manifest(root, SourceTree);
    // The user's folder, the folder with the peculiar name and one file in each: four entries. If
    // the manifest left the odd folder out, its loss would go unnoticed.
    QCOMPARE(sources.size(), 4);

    for (const bool toHome : {true, false}) {
        QCOMPARE(DebugTrees::runMove(root.path(), toHome, false), System::DebugMoveSucceeded);
        QCOMPARE(toHome ? problemsAtHome(root) : problemsAtRoot(root), QString());
        QCOMPARE(differences(sources, manifest(root, SourceTree)), QByteArray());
    }
    QCOMPARE(m_log->lines(), QStringList());
}

void TestDebugTrees::a_chain_deeper_than_a_stack_moves_both_ways_data()
{
    addRowsForBothHomes();
}

// A user's folder chain, made in under a second, far deeper than the pool
// thread's stack would take by recursion.
void TestDebugTrees::a_chain_deeper_than_a_stack_moves_both_ways()
{
    QFETCH(Homes, homes);
    const int depth = 50000;
    DeviceRoot root(homes);
    root.directory(SourceTree + "/user");
    root.own(SourceTree + "/user", 65534, 65534);
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    int folder =
        open(root.host(SourceTree + "/user").constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Goes down by descriptor and closes the parent at each step, since neither the path length
    // nor the number of open files would allow 50000 levels.
    for (int level = 0; level < depth && folder >= 0; ++level) {
        QVERIFY(mkdirat(folder, "d", 0755) == 0);
        const int next = openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folder);
        folder = next;
    }
    const int file = openat(folder, "deepest.c", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(file >= 0 && write(file, "deep", 4) == 4);
    close(file);
    close(folder);
    // The deepest file, reached as the device reaches it.
    const auto deepest = [&] {
        // Descends in a loop instead of taking a manifest, whose walk recurses and holds a
        // descriptor per level. If a level is missing, the loop ends and the result is empty,
        // which differs from "deep".
        int at = openInRoot(root, SourceTree + "/user", O_RDONLY | O_DIRECTORY);
        for (int level = 0; level < depth && at >= 0; ++level) {
            const int next = openat(at, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(at);
            at = next;
        }
        const int fd = at >= 0 ? openat(at, "deepest.c", O_RDONLY | O_CLOEXEC) : -1;
        char content[8] = {};
        const ssize_t length = fd >= 0 ? read(fd, content, sizeof content) : -1;
        close(fd);
        close(at);
        return QByteArray(content, int(qMax(ssize_t(0), length)));
    };

    for (const bool toHome : {true, false}) {
        QCOMPARE(DebugTrees::runMove(root.path(), toHome, false), System::DebugMoveSucceeded);
        QCOMPARE(toHome ? problemsAtHome(root) : problemsAtRoot(root), QString());
        QCOMPARE(deepest(), QByteArray("deep"));
    }
    QCOMPARE(m_log->lines(), QStringList());
}

void TestDebugTrees::a_save_in_the_instant_before_a_removal_stands_data()
{
    QTest::addColumn<bool>("toHome");
    QTest::addColumn<bool>("link");
    QTest::addColumn<Homes>("homes");
    // Eight rows: home on one file system or two, both directions, and a file or a link as the
    // saved entry.
    for (const Homes homes : {Homes::OnRootFileSystem, Homes::OnFileSystemOfTheirOwn}) {
        const char *where = homes == Homes::OnRootFileSystem ? "home on the root file system"
                                                             : "home on a file system of its own";
        for (const bool toHome : {true, false}) {
            for (const bool link : {false, true})
                QTest::addRow("%s saved, moving %s, %s", link ? "a link" : "a file",
                              toHome ? "home" : "back", where)
                    << toHome << link << homes;
        }
    }
}

// A user saves onto a name of a folder of theirs in the instant before the
// move removes the entry that it moved from there: the save stands.
void TestDebugTrees::a_save_in_the_instant_before_a_removal_stands()
{
    QFETCH(bool, toHome);
    QFETCH(bool, link);
    QFETCH(Homes, homes);
    DeviceRoot root(homes);
    const QByteArray user = SourceTree + "/U";
    root.file(user + "/file.c", "the first version");
    root.link(user + "/link", "first");
    root.file(user + "/other.c", "other");
    // Folder and files belong to the user, as they would if the user were the one who saves there.
    for (const QByteArray &path : {user, user + "/file.c", user + "/other.c"})
        root.own(path, 65534, 65534);
    if (!toHome)
        QCOMPARE(moveHome(root), System::DebugMoveSucceeded);
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    // The side the move takes entries from: the root tree on the way home, the home tree on the
    // way back.
    const QByteArray source = root.host((toHome ? QByteArray() : HomeBase) + user);
    // Has to follow the preparing move home, because the folder at home is not the inode it was at
    // root. Arming comes last, so that none of the preparing steps sets the save off.
    QVERIFY(stat(source.constData(), &SaveInTheInstant::folder) == 0);
    SaveInTheInstant::name = link ? "link" : "file.c";
    SaveInTheInstant::link = link;
    SaveInTheInstant::armed = true;

    const System::DebugMoveResult result = DebugTrees::runMove(root.path(), toHome, false);
    // Still armed would mean that the move took the name away by some other call, and that the
    // test had not exercised the moment it is about.
    QVERIFY(!SaveInTheInstant::armed);
    QCOMPARE(result, System::DebugMoveSucceeded);
    // The save may stand under its own name or beside it with a longer one, at root or at home, so
    // the search goes by the beginning of the name through both places.
    const auto versions = filesNamed(root, SaveInTheInstant::name);
    QVERIFY2(
        versions.values().contains(link ? "-> saved" : "saved"),
        qPrintable(QStringList(QList<QString>(versions.keyBegin(), versions.keyEnd())).join(' ')));
}

void TestDebugTrees::readers_of_the_trees_hold_back_no_entry_data()
{
    addRowsForBothHomes();
}

// Readers lose nothing when a name goes: files held open for reading are
// moved and removed like any other, in both directions, and nothing is kept.
void TestDebugTrees::readers_of_the_trees_hold_back_no_entry()
{
    QFETCH(Homes, homes);
    DeviceRoot root(homes);
    buildDebugTrees(root);
    // Fifty files more, which together with the eight and two regular files of the built trees
    // make sixty.
    for (int i = 0; i < 50; ++i)
        root.file(SourceTree + "/many/" + QByteArray::number(i) + ".c", bytes(4096, quint32(i)));
    QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    const Manifest library = manifest(root, LibraryTree);
    const Manifest sources = manifest(root, SourceTree);
    for (const bool toHome : {true, false}) {
        std::vector<int> readers;
        for (const QByteArray &tree : {LibraryTree, SourceTree})
            walkTree(root, tree,
                     [&](int directoryFd, const QByteArray &relative, const struct stat &info) {
                         const QByteArray name = relative.mid(relative.lastIndexOf('/') + 1);
                         if (S_ISREG(info.st_mode))
                             readers.push_back(
                                 openat(directoryFd, name.constData(), O_RDONLY | O_CLOEXEC));
                     });
        // Minus one among the descriptors would be a file that could not be opened. Sixty are
        // expected on the way home; on the way back the two markers are open as well.
        QVERIFY(std::count(readers.cbegin(), readers.cend(), -1) == 0 && readers.size() >= 60);
        const System::DebugMoveResult result = DebugTrees::runMove(root.path(), toHome, false);
        // Closed after the move and before the checks that may end the test early.
        for (const int reader : readers)
            close(reader);
        QCOMPARE(result, System::DebugMoveSucceeded);
        QCOMPARE(toHome ? problemsAtHome(root) : problemsAtRoot(root), QString());
        QCOMPARE(differences(library, manifest(root, LibraryTree)), QByteArray());
        QCOMPARE(differences(sources, manifest(root, SourceTree)), QByteArray());
        // Besides the trees themselves, their parent folders at root must hold no partial copy and
        // no kept version.
        for (const QByteArray &folder : {QByteArray("/usr/lib"), QByteArray("/usr/src")}) {
            for (const QByteArray &name : names(root.host(folder)))
                QVERIFY2(!name.contains(".devmode-"), name.constData());
        }
        QCOMPARE(m_log->lines(), QStringList());
    }
}

void TestDebugTrees::races_with_users_and_writers_lose_leak_and_steer_nothing_data()
{
    QTest::addColumn<QString>("race");
    QTest::addColumn<Homes>("homes");
    const Homes own = Homes::OnFileSystemOfTheirOwn;
    // The first column is both the key of the command table and the switch for the set-up and the
    // checks, so a new race needs its word in all of them.
    QTest::newRow("new entries in a user's folder exchanged for a root file")
        << "exchange-new" << own;
    QTest::newRow("a user's folder and one of root's exchanged in a loop")
        << "exchange-loop" << own;
    QTest::newRow("a file rewritten through a held descriptor") << "rewrite" << own;
    QTest::newRow("lines appended to a file") << "append" << own;
    QTest::newRow("a package installing files") << "write-files" << own;
    QTest::newRow("an editor saving during a move back") << "save" << own;
}

// A racing process works in the trees while a move runs, again and again.
// Each trial counts as bad when a file is lost or torn, root's data reaches
// a user's folder, root's file takes metadata it never had, or the result
// and the layout disagree.
void TestDebugTrees::races_with_users_and_writers_lose_leak_and_steer_nothing()
{
    QFETCH(QString, race);
    QFETCH(Homes, homes);
    const QByteArray user = SourceTree + "/U";
    const QByteArray homeUser = HomeBase + user;
    // The saving editor is the one race against a move back; the others run against a move home.
    const bool toHome = race != QLatin1String("save");
    DeviceRoot root(homes);
    const auto setUp = [&] {
        root.reset();
        // Lies beside the base folder, so reset() does not reach it, and a trial may have left a
        // folder or a file there.
        removeAll(root.host("/home/victim"));
        root.file(LibraryTree + "/usr/bin/foo.debug", "symbols");
        root.directory(user);
        root.own(user, 65534, 65534);
        if (race == QLatin1String("exchange-new")) {
            // A move back that failed left the user's folder in both trees.
            for (int i = 0; i < 40; ++i) {
                root.node(user + "/p" + QByteArray::number(i), S_IFIFO | 0600);
                root.own(user + "/p" + QByteArray::number(i), 65534, 65534);
                // Set after the owner, because changing the owner clears the setuid bit. Mode
                // 04777 and owner 65534 are easy to recognize if they turn up on root's file,
                // which has 0666 and belongs to root.
                QVERIFY(chmod(root.host(user + "/p" + QByteArray::number(i)).constData(), 04777) ==
                        0);
            }
            root.directory(homeUser);
            root.own(homeUser, 65534, 65534);
            root.file("/home/victim", "root's", 0666);
        } else if (race == QLatin1String("exchange-loop")) {
            root.file(user + "/d/own.c", "the user's file");
            root.own(user + "/d", 65534, 65534);
            root.own(user + "/d/own.c", 65534, 65534);
            root.file(user + "/S/secret.c", "root's secret");
            // Open to root alone and holding root's file, inside the user's folder. The racing
            // process exchanges it with the user's "d", which is open to reading.
            root.directory(user + "/S", 0700);
        } else if (race == QLatin1String("write-files")) {
            root.directory(LibraryTree + "/pkg");
        } else {
            root.file(user + "/file.c", bytes(256 * KiB, 1));
            root.own(user + "/file.c", 65534, 65534);
        }
        // Another 300 files give the move enough work to overlap with the racing process.
        for (int i = 0; i < 300; ++i)
            root.file(user + "/other/" + QByteArray::number(i) + ".c", bytes(4096, quint32(i)));
        if (!toHome)
            QCOMPARE(moveHome(root), System::DebugMoveSucceeded);
        QVERIFY2(root.ready(), qPrintable(root.errors().join('\n')));
    };
    // Device paths without "@", since the script runs inside the device root. The exchange for new
    // entries is aimed at the home side, where the move creates them.
    const QMap<QString, QString> commands{
        {"exchange-new", "exchange-new " + homeUser + " /home/victim"},
        {"exchange-loop", "exchange-loop " + user + "/d " + user + "/S"},
        {"rewrite", "rewrite " + user + "/file.c"},
        {"append", "append " + user + "/file.c"},
        {"write-files", "write-files " + LibraryTree + "/pkg"},
        {"save", "save " + user + "/file.c"},
    };

    const int trials = raceTrials();
    int bad = 0;
    QStringList first;
    for (int trial = 0; trial < trials; ++trial) {
        setUp();
        m_log->clear();
        Attacker racer(root);
        // The package is installed by root; the other races run as the user.
        racer.startInRoot(commands.value(race), race == QLatin1String("write-files"));
        QVERIFY(racer.waitFor("ready"));
        const System::DebugMoveResult result = DebugTrees::runMove(root.path(), toHome, false);
        // Stopped before anything is inspected, so the trees hold still during the checks and the
        // number of steps is final.
        const int steps = racer.stop();
        QStringList problems;
        // A move back that keeps what still changes leaves the home tree
        // with those entries only, and says so.
        const bool keptAtHome =
            !toHome && result == System::DebugMoveSucceeded &&
            problemsAtRoot(root) == QString::fromLatin1(SourceTree + " is still at home; ");
        if (keptAtHome) {
            const Manifest kept = manifest(root, HomeBase + SourceTree);
            for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
                // Folders may stay because they hold what was kept. Among files just "file.c" and
                // its longer-named versions may, as nothing else was changing during the move.
                if (!it.value().startsWith("d ") && !it.key().startsWith("U/file.c"))
                    problems << QStringLiteral("kept at home unchanged: ") + it.key();
            }
            if (!m_log->lines().contains(keptWarning(HomeBase + SourceTree, kept)))
                problems << QStringLiteral("no warning names the kept entries: ") +
                                m_log->lines().join('|');
        }
        // Success means the trees are where they were sent, or back with the announced rest at
        // home. Failure means they are where they started. A mixture agrees with neither.
        const bool agrees =
            result == System::DebugMoveSucceeded
                ? keptAtHome || (toHome ? problemsAtHome(root) : problemsAtRoot(root)).isEmpty()
                : (toHome ? problemsAtRoot(root) : problemsAtHome(root)).isEmpty();
        if (!agrees)
            problems << QStringLiteral("the layout does not agree with result %1").arg(result);
        if (race == QLatin1String("exchange-new")) {
            struct stat victim = {};
            // The whole mode is compared, type included, so a special file or a folder in place of
            // root's file is caught as well as changed permissions.
            if (lstat(root.host("/home/victim").constData(), &victim) != 0 ||
                victim.st_mode != (S_IFREG | 0666) || victim.st_uid != 0)
                problems << QStringLiteral("root's file has mode %1 owner %2")
                                .arg(victim.st_mode, 0, 8)
                                .arg(victim.st_uid);
        } else if (race == QLatin1String("exchange-loop")) {
            // Folders replaced under the move keep their entries in place;
            // the move goes on.
            if (result != System::DebugMoveSucceeded)
                problems << QStringLiteral("the move failed: ") + m_log->lines().join('|');
            const auto secrets = filesNamed(root, "secret.c");
            for (auto it = secrets.cbegin(); it != secrets.cend(); ++it) {
                // What counts is the owner of the folder that directly holds the file. Root's file
                // may stand in several places, but none of these folders may belong to the user.
                const QByteArray folder = root.host(it.key().left(it.key().lastIndexOf('/')));
                if (ownerOf(folder) == 65534)
                    problems << QStringLiteral("root's file in a user's folder: ") + it.key();
            }
            // key() searches by content, so the file counts as present only if its text is whole
            // somewhere, under whatever path.
            if (secrets.key("root's secret").isEmpty())
                problems << QStringLiteral("root's file is lost");
            if (filesNamed(root, "own.c").key("the user's file").isEmpty())
                problems << QStringLiteral("the user's file is lost");
        } else if (race == QLatin1String("write-files")) {
            // The prefix "f" also picks up "foo.debug" and others. They do no harm, because the
            // check looks for particular contents among all that were found.
            const auto written = filesNamed(root, "f");
            QSet<QByteArray> contents;
            for (const QByteArray &content : written)
                contents.insert(content);
            // The files are numbered from 0, so a count of 3 asks for "file 0", "file 1" and "file
            // 2". A count of -1 skips the loop and is reported further down.
            for (int i = 0; i < steps; ++i) {
                if (!contents.contains("file " + QByteArray::number(i)))
                    problems << QStringLiteral("file %1 of %2 is lost").arg(i).arg(steps);
            }
        } else {
            // Every version of the file that stands anywhere is whole, and
            // the last one written stands somewhere.
            const auto copies = filesNamed(root, "file.c");
            QByteArray all;
            for (const QByteArray &content : copies)
                all += content;
            if (race == QLatin1String("rewrite")) {
                // The writer truncates, then writes a version whole: the
                // file as it was set up, an empty file and each version
                // written are the file's states.
                const QByteArray original = bytes(256 * KiB, 1);
                for (auto it = copies.cbegin(); it != copies.cend(); ++it) {
                    // An empty copy is sorted out first, since there is no first byte to look at.
                    // A whole version has 262144 bytes, all equal to the first, and that one is an
                    // "a" or a "b"; a mixture of both would be a copy taken across two writes.
                    if (!it->isEmpty() && *it != original &&
                        (it->size() != 256 * 1024 || it->count(it->at(0)) != it->size() ||
                         (it->at(0) != 'a' && it->at(0) != 'b')))
                        problems << QStringLiteral("a torn copy of %1 bytes, %2 of them 'a': ")
                                            .arg(it->size())
                                            .arg(it->count('a')) +
                                        it.key();
                }
                if (copies.isEmpty())
                    problems << QStringLiteral("the file is lost");
            } else if (race == QLatin1String("append")) {
                int missing = 0;
                for (int i = 0; i < steps; ++i)
                    missing += all.contains("line " + QByteArray::number(i) + '\n') ? 0 : 1;
                if (missing > 0)
                    problems << QStringLiteral("%1 of %2 lines lost").arg(missing).arg(steps);
            } else if (!all.contains("version " + QByteArray::number(steps - 1))) {
                problems << QStringLiteral("the last save of %1 is lost").arg(steps);
            }
        }
        // The two exchanging races report no count, so -1 is normal for them. In the others it
        // means that the racing process ended without doing its part.
        if (steps < 0 && race != QLatin1String("exchange-new") &&
            race != QLatin1String("exchange-loop"))
            problems << QStringLiteral("the racer failed");
        if (!problems.isEmpty()) {
            ++bad;
            // Keeps up to three problems of the first bad trial as a sample for the summary; the
            // later ones are just counted, so the remaining trials still run.
            if (first.isEmpty())
                first = problems.mid(0, 3);
        }
    }
    // Printed also when all went well, so that the log shows how many trials stand behind the
    // result.
    qInfo("%s: %d of %d trials bad%s", qPrintable(race), bad, trials,
          first.isEmpty() ? "" : qPrintable(", the first: " + first.join("; ")));
    QCOMPARE(bad, 0);
}

// A core application without a display is enough: the tests need an event loop for the signal and
// the processes, but no windows.
QTEST_GUILESS_MAIN(TestDebugTrees)
#include "tst_debugtrees.moc"
