// What a move keeps of each entry it makes anew (data with its holes, owner,
// extended attributes and ACLs, mode, times), on file systems of the test's
// own: tmpfs, ext4 on a loop device, and ramfs, which has no extended
// attributes. Where this machine allows no loop mounts, the test is skipped
// (exit status 77, which CTest counts as skipped) and says so.
#include "callfilter.h"
#include "logrecorder.h"
#include "system/debugmove/entrycopy.h"
#include "system/fs/fd.h"

#include <QDir>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstddef>
#include <functional>
#include <numeric>
#include <thread>

#include <fcntl.h>
#include <ftw.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using debugmove::copyAttributes;
using debugmove::copyData;
using debugmove::copyMetadata;
using debugmove::EntryRef;
using debugmove::readSized;
using fs::Fd;

namespace {

using Attributes = QMap<QByteArray, QByteArray>;
using Extents = QVector<QPair<qint64, qint64>>; // offset, length

// Tells CTest that the test was skipped (SKIP_RETURN_CODE).
const int SkippedExitStatus = 77;

// The units are 64 bits wide so that products such as 3 * GiB, which exceed a 32-bit int, are
// computed without overflow.
const qint64 KiB = 1024;
const qint64 MiB = 1024 * KiB;
const qint64 GiB = 1024 * MiB;

// Where a copy is made. The sources of these cases lie on the file system "tmpfs", so SameTmpfs
// copies within one file system and the other two copy across a border between file systems.
enum class Target { SameTmpfs, OtherTmpfs, Ext4 };
const std::pair<const char *, Target> Targets[] = {
    {"same tmpfs", Target::SameTmpfs}, {"other tmpfs", Target::OtherTmpfs}, {"ext4", Target::Ext4}};

// A POSIX ACL as the kernel stores it in "system.posix_acl_*": a version,
// then entries (tag, permissions, id) sorted by tag and id.
QByteArray acl(std::initializer_list<std::array<quint32, 3>> entries)
{
    QByteArray value;
    // Appends the lowest byte first, whatever the byte order of the machine: put(1000, 4) adds e8
    // 03 00 00.
    auto put = [&value](quint32 number, int bytes) {
        for (int i = 0; i < bytes; ++i)
            value.append(char((number >> (8 * i)) & 0xff));
    };
    // The version takes 4 bytes and each entry 2 + 2 + 4, so AccessAcl with its five entries is 44
    // bytes long.
    put(2, 4);
    for (const auto &entry : entries) {
        put(entry[0], 2);
        put(entry[1], 2);
        put(entry[2], 4);
    }
    return value;
}

// Fills the id of entries that name no user or group, such as the owner, the mask and the others.
const quint32 NoId = 0xffffffff;
// user::rwx user:1000:rw- group::r-x mask::rwx other::r--
const QByteArray AccessAcl =
    acl({{0x01, 7, NoId}, {0x02, 6, 1000}, {0x04, 5, NoId}, {0x10, 7, NoId}, {0x20, 4, NoId}});
// The same with group 1001, for a folder's new entries.
const QByteArray DefaultAcl =
    acl({{0x01, 7, NoId}, {0x04, 5, NoId}, {0x08, 5, 1001}, {0x10, 7, NoId}, {0x20, 5, NoId}});

// "cap_net_raw+ep" in the layout of "security.capability" (revision 2).
QByteArray capability()
{
    QByteArray value(20, 0);
    // The first word joins the revision with the flag for "effective"; the second is the low half
    // of the permitted set, where CAP_NET_RAW is bit 13. The last three words stay zero, which
    // makes the 20 bytes of the value.
    const quint32 words[] = {0x02000001, 1u << 13, 0, 0, 0};
    memcpy(value.data(), words, sizeof words);
    return value;
}

// Every extended attribute of an entry, never through a link.
Attributes attributesOf(const QByteArray &path)
{
    Attributes attributes;
    QByteArray names(64 * KiB, 0);
    const ssize_t length = llistxattr(path.constData(), names.data(), size_t(names.size()));
    // A failed listing gives -1, which becomes an empty list. So a file system without extended
    // attributes reads like an entry that has none, and the tests compare with an empty map.
    names.truncate(int(qMax<ssize_t>(length, 0)));
    // The kernel ends each name with a zero byte, so the split leaves an empty piece at the end,
    // which is passed over. The buffers of 64 KiB are as large as Linux lets a list or a value be.
    for (const QByteArray &name : names.split('\0')) {
        if (name.isEmpty())
            continue;
        QByteArray value(64 * KiB, 0);
        const ssize_t size =
            lgetxattr(path.constData(), name.constData(), value.data(), size_t(value.size()));
        value.truncate(int(qMax<ssize_t>(size, 0)));
        attributes.insert(name, value);
    }
    return attributes;
}

// Sets the attributes of the entry itself, not of what a link leads to. Stops at the first one
// refused; those set before it stay.
bool setAttributes(const QByteArray &path, const Attributes &attributes)
{
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        if (lsetxattr(path.constData(), it.key().constData(), it.value().constData(),
                      size_t(it.value().size()), 0) != 0)
            return false;
    }
    return true;
}

QByteArray bytes(qint64 size, char seed)
{
    QByteArray data(int(size), 0);
    // The step of 7 repeats every 256 bytes, so by itself it would make all 4 KiB blocks alike.
    // The term i / 4093 shifts the pattern: block 0 starts with seed, block 1 with seed + 1. A
    // block copied to the wrong place thus shows up in the comparison.
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(seed + i * 7 + i / 4093);
    return data;
}

// A file of `size` bytes that holds data only in `extents`.
bool makeSparse(const QByteArray &path, qint64 size, const Extents &extents)
{
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Setting the size first makes the whole file one hole; the writes below then fill the extents
    // and nothing else. Writing zeros instead would take up blocks and spoil the tests for holes.
    bool ok = fd >= 0 && ftruncate(fd, size) == 0;
    char seed = 1;
    for (const auto &extent : extents) {
        const QByteArray data = bytes(extent.second, seed++);
        // Each extent gets a seed of its own, so extents that changed places are noticed. After a
        // failure the remaining writes are passed over.
        ok = ok && pwrite(fd, data.constData(), size_t(data.size()), extent.first) == data.size();
    }
    // close() stands before ok so that the descriptor is closed after a failed write too, and an
    // error that shows up at closing counts as well.
    return fd >= 0 && close(fd) == 0 && ok;
}

// Whether two files read the same, byte for byte, holes as zeros.
bool sameContent(const QByteArray &a, const QByteArray &b)
{
    QFile first(QFile::decodeName(a));
    QFile second(QFile::decodeName(b));
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly) ||
        first.size() != second.size())
        return false;
    // Both files have the same size by now, so asking one for its end is enough. Reading in pieces
    // keeps the case of 3 GiB from being held in memory whole.
    while (!first.atEnd()) {
        if (first.read(8 * MiB) != second.read(8 * MiB))
            return false;
    }
    return true;
}

struct stat statOf(const QByteArray &path)
{
    // Stays all zeros when the entry cannot be read, so a missing copy fails the comparisons with
    // sizes and owners other than 0. A link is described itself.
    struct stat info = {};
    lstat(path.constData(), &info);
    return info;
}

// Runs `work` on a thread whose effective capabilities lack `capability`.
void withoutCapability(int capability, const std::function<void()> &work)
{
    // Capabilities belong to a thread, and the bare system calls change the calling one alone. The
    // loss ends with this thread, so later tests keep their rights.
    std::thread thread([&] {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        syscall(SYS_capget, &header, data);
        // The sets are split into words of 32 bits: CAP_SETFCAP, number 31, is bit 31 of data[0],
        // and number 32 would be bit 0 of data[1].
        data[capability / 32].effective &= ~(1u << (capability % 32));
        // When the right cannot be dropped, the work is not run at all. Callers therefore start
        // with a result of false, which then fails the test.
        if (syscall(SYS_capset, &header, data) == 0)
            work();
    });
    thread.join();
}

// Runs `work` on a thread whose system call filter refuses the call `number`
// with `error`, as systemd's SystemCallFilter= does for a call it does not know.
void withCallRefused(long number, int error, const std::function<void()> &work)
{
    // A system call filter cannot be taken off a thread again, so it is put on one that ends with
    // the work. Joining before the return lets the work use the caller's local variables by
    // reference.
    std::thread thread([&] {
        if (failCallOnThisThread(number, error))
            work();
    });
    thread.join();
}

// File systems mounted below a temporary folder for the whole test.
class FileSystems
{
public:
    // Unmounts in reverse order, before the member m_dir is destroyed and removes the temporary
    // folder. MNT_DETACH takes a file system out of the tree even while something on it is still
    // open.
    ~FileSystems()
    {
        for (auto mount = m_mounts.crbegin(); mount != m_mounts.crend(); ++mount)
            umount2(mount->constData(), MNT_DETACH);
    }

    // The file systems but ext4, and the ext4 image.
    bool mountAll()
    {
        // Must come first, as the mount points and the path of the image are built from it. The
        // chain after it stops at the first step that fails; what was mounted until then is in the
        // list and is unmounted by the destructor.
        m_base = QFile::encodeName(m_dir.path());
        return m_dir.isValid() && mountAt("tmpfs", "tmpfs", "size=4g") &&
               mountAt("other-tmpfs", "tmpfs", "size=4g") && mountAt("ramfs", "ramfs", "") &&
               QProcess::execute("mkfs.ext4", {"-q", "-F", "-b", "4096", imagePath(), "64M"}) ==
                   0 &&
               QDir().mkpath(QFile::decodeName(m_base + "/ext4"));
    }

    // Mounts the ext4 image through a loop device; false with what mount said
    // where it cannot (no loop devices, or none that may be used).
    bool mountExt4(QString *complaint)
    {
        // Uses the program and not mount(2), because it is the program that sets up a loop device
        // for "-o loop". Merged output brings its error messages into the complaint.
        QProcess mounting;
        mounting.setProcessChannelMode(QProcess::MergedChannels);
        mounting.start("mount", {"-o", "loop", imagePath(), QFile::decodeName(m_base + "/ext4")});
        if (mounting.waitForFinished(60000) && mounting.exitStatus() == QProcess::NormalExit &&
            mounting.exitCode() == 0) {
            // Entered after success alone, so the destructor does not try to unmount a folder
            // where nothing was mounted.
            m_mounts << m_base + "/ext4";
            return true;
        }
        *complaint = QString::fromLocal8Bit(mounting.readAll()).trimmed();
        return false;
    }

    // A new empty folder on a file system ("tmpfs", "other-tmpfs", "ext4", "ramfs").
    QByteArray folder(const char *fileSystem)
    {
        // One counter serves all file systems and goes up with each call, so no two cases share a
        // folder, and rows of one test cannot meet entries left by another.
        const QByteArray path =
            m_base + '/' + fileSystem + "/case-" + QByteArray::number(m_folders++);
        return mkdir(path.constData(), 0755) == 0 ? path : QByteArray();
    }

    QByteArray targetFolder(Target target)
    {
        switch (target) {
        case Target::SameTmpfs:
            return folder("tmpfs");
        case Target::OtherTmpfs:
            return folder("other-tmpfs");
        case Target::Ext4:
            return folder("ext4");
        }
        return QByteArray();
    }

private:
    QString imagePath() const { return QFile::decodeName(m_base + "/ext4.img"); }

    bool mountAt(const char *name, const char *type, const char *options)
    {
        const QByteArray path = m_base + '/' + name;
        if (!QDir().mkpath(QFile::decodeName(path)) ||
            mount("devmode-test", path.constData(), type, 0, options) != 0)
            return false;
        // As for ext4, the path is noted once the mount has succeeded. This is what the destructor
        // goes by.
        m_mounts << path;
        return true;
    }

    // Destroyed after the destructor's body has run, when the file systems are no longer mounted
    // below it.
    QTemporaryDir m_dir;
    QByteArray m_base;
    QByteArrayList m_mounts;
    int m_folders = 0;
};

// O_NOFOLLOW keeps the tests from opening what a link leads to: together with O_PATH it yields the
// link itself, without O_PATH opening a link fails.
Fd openPath(const QByteArray &path, int flags)
{
    return Fd(open(path.constData(), flags | O_CLOEXEC | O_NOFOLLOW));
}

} // namespace

// Lets the three types be used as columns of test data. The macro has to stand outside any
// namespace, which is why it follows the unnamed one.
Q_DECLARE_METATYPE(Target)
Q_DECLARE_METATYPE(Attributes)
Q_DECLARE_METATYPE(Extents)

class TestEntryCopy : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before the other slots, and a skip here skips them all. A failure of the
    // other mounts is a failed test, not a skip.
    void initTestCase()
    {
        QVERIFY(m_fileSystems.mountAll());
        QString complaint;
        if (!m_fileSystems.mountExt4(&complaint)) {
            // Set before QSKIP, which returns from the function. main() reads it to choose the
            // exit status.
            m_skipped = true;
            QSKIP(qPrintable("this machine allows no loop mounts, which the ext4 cases need "
                             "(mount -o loop: " +
                             complaint + ")"));
        }
    }

    void copyAttributesKeepsEveryNamespace_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<Attributes>("attributes");
        QTest::addColumn<Target>("target");
        // One attribute from each namespace, and one with an empty value, which must arrive as
        // present and empty. The folder has a default ACL, which files cannot have, and no file
        // capability.
        const Attributes file = {{"user.origin", "build 7"},
                                 {"user.empty", ""},
                                 {"trusted.overlay", "x"},
                                 {"security.capability", capability()},
                                 {"system.posix_acl_access", AccessAcl}};
        const Attributes folder = {{"user.origin", "tree"},
                                   {"trusted.overlay", "y"},
                                   {"system.posix_acl_access", AccessAcl},
                                   {"system.posix_acl_default", DefaultAcl}};
        for (const auto &target : Targets) {
            QTest::addRow("file to %s", target.first) << false << file << target.second;
            QTest::addRow("folder to %s", target.first) << true << folder << target.second;
        }
        // With nothing to copy, the call has to succeed and leave the copy without attributes.
        QTest::addRow("file without attributes") << false << Attributes() << Target::Ext4;
    }
    void copyAttributesKeepsEveryNamespace()
    {
        QFETCH(bool, folder);
        QFETCH(Attributes, attributes);
        QFETCH(Target, target);
        const QByteArray from = m_fileSystems.folder("tmpfs") + "/entry";
        const QByteArray to = m_fileSystems.targetFolder(target) + "/entry";
        for (const QByteArray &path : {from, to})
            QVERIFY(folder ? mkdir(path.constData(), 0755) == 0 : makeSparse(path, 0, {}));
        // Just the source gets the attributes, so whatever is found on the copy was put there by
        // copyAttributes.
        QVERIFY(setAttributes(from, attributes));
        const int flags = folder ? O_RDONLY | O_DIRECTORY : O_RDONLY;

        LogRecorder log("devmode.system");
        // The descriptors belong to temporaries, which live until the end of the whole expression,
        // so they stay valid while copyAttributes runs.
        QVERIFY(copyAttributes(EntryRef::descriptor(openPath(from, flags).get()),
                               EntryRef::descriptor(openPath(to, flags).get())));
        QCOMPARE(attributesOf(to), attributes);
        QCOMPARE(log.lines(), QStringList());
    }

    // Everything but the data, of entries opened and entries by name, from
    // tmpfs to ext4. Owner and attributes come before the mode, so the
    // capability and the set-id bits that a change of owner clears stay.
    void copyMetadataKeepsOwnerAttributesModeAndTimes_data()
    {
        QTest::addColumn<mode_t>("type");
        QTest::addColumn<mode_t>("mode");
        QTest::addColumn<Attributes>("attributes");
        QTest::newRow("set-user-id file with a capability")
            << mode_t(S_IFREG) << mode_t(06755)
            << Attributes({{"security.capability", capability()}, {"user.origin", "7"}});
        QTest::newRow("set-group-id file with an ACL")
            << mode_t(S_IFREG) << mode_t(02750)
            << Attributes({{"system.posix_acl_access", AccessAcl}});
        QTest::newRow("sticky folder with ACLs")
            << mode_t(S_IFDIR) << mode_t(01777)
            << Attributes({{"system.posix_acl_access", AccessAcl},
                           {"system.posix_acl_default", DefaultAcl}});
        QTest::newRow("link") << mode_t(S_IFLNK) << mode_t(0777)
                              << Attributes({{"trusted.kind", "link"}});
        QTest::newRow("FIFO") << mode_t(S_IFIFO) << mode_t(0640)
                              << Attributes({{"trusted.kind", "fifo"}});
    }
    void copyMetadataKeepsOwnerAttributesModeAndTimes()
    {
        QFETCH(mode_t, type);
        QFETCH(mode_t, mode);
        QFETCH(Attributes, attributes);
        const QByteArray fromFolder = m_fileSystems.folder("tmpfs");
        const QByteArray toFolder = m_fileSystems.folder("ext4");
        // Access time first, then modification time. They differ in both seconds and nanoseconds,
        // so swapped or rounded times are noticed.
        const timespec times[2] = {{1700000000, 123456789}, {1000000000, 987654321}};
        for (const QByteArray &folder : {fromFolder, toFolder}) {
            const QByteArray path = folder + "/entry";
            // The entries start with modes other than those of the rows, and the copy is left so.
            // Its mode, owner, times and attributes can then come from copyMetadata alone.
            QVERIFY(type == S_IFREG   ? makeSparse(path, 8 * KiB, {{0, 8 * KiB}})
                    : type == S_IFDIR ? mkdir(path.constData(), 0700) == 0
                    : type == S_IFLNK ? symlink("somewhere", path.constData()) == 0
                                      : mkfifo(path.constData(), 0600) == 0);
        }
        const QByteArray from = fromFolder + "/entry";
        // The owner is set first because a change of owner clears the set-id bits and the file
        // capability. The mode follows the ACL, as setting the ACL changes the mode bits. The
        // times come last, so that the stat below sees the final state.
        QVERIFY(lchown(from.constData(), 1000, 1001) == 0);
        QVERIFY(setAttributes(from, attributes));
        // A link has no mode of its own to set on Linux: chmod would follow it to "somewhere",
        // which does not exist, and fail.
        QVERIFY(type == S_IFLNK || chmod(from.constData(), mode) == 0);
        QVERIFY(utimensat(AT_FDCWD, from.constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
        const struct stat info = statOf(from);

        // Files and folders are opened for real. Links and FIFOs are held with O_PATH, which does
        // not open them: a link cannot be opened itself, and opening a FIFO can wait for its other
        // end.
        const bool opened = type == S_IFREG || type == S_IFDIR;
        const int flags = type == S_IFDIR ? O_RDONLY | O_DIRECTORY : O_RDWR;
        const Fd fromFolderFd = openPath(fromFolder, O_RDONLY | O_DIRECTORY);
        const Fd toFolderFd = openPath(toFolder, O_RDONLY | O_DIRECTORY);
        const Fd in(opened ? openPath(from, O_RDONLY)
                           : Fd(openat(fromFolderFd.get(), "entry", O_PATH | O_NOFOLLOW)));
        const Fd out(opened ? openPath(toFolder + "/entry", flags)
                            : Fd(openat(toFolderFd.get(), "entry", O_PATH | O_NOFOLLOW)));
        const EntryRef source =
            opened ? EntryRef::descriptor(in.get()) : EntryRef::pathDescriptor(in.get());
        const EntryRef copy =
            opened ? EntryRef::descriptor(out.get()) : EntryRef::pathDescriptor(out.get());
        QVERIFY(copyMetadata(source, copy, info));

        const struct stat copied = statOf(toFolder + "/entry");
        QCOMPARE(copied.st_mode, info.st_mode);
        // Compared with the numbers themselves and not with the source, so a chown that had no
        // effect on the source would be noticed too.
        QCOMPARE(copied.st_uid, uid_t(1000));
        QCOMPARE(copied.st_gid, gid_t(1001));
        QCOMPARE(copied.st_mtim.tv_nsec, info.st_mtim.tv_nsec);
        QCOMPARE(copied.st_mtim.tv_sec, info.st_mtim.tv_sec);
        QCOMPARE(copied.st_atim.tv_nsec, info.st_atim.tv_nsec);
        // The mode set after the ACL has changed its mask: the source's own.
        QCOMPARE(attributesOf(toFolder + "/entry"), attributesOf(from));
        // Only the names are compared with the row, since chmod rewrites the ACL: with mode 02750
        // the mask of AccessAcl goes from rwx to r-x and the entry for others from r-- to none. It
        // also shows that the source really had its attributes.
        QCOMPARE(attributesOf(from).keys(), attributes.keys());
    }

    // A new entry in a folder with a default ACL gets ACLs its source lacks.
    void copyAttributesDropsInheritedAcls_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("file") << false;
        QTest::newRow("folder") << true;
    }
    void copyAttributesDropsInheritedAcls()
    {
        QFETCH(bool, folder);
        const QByteArray from = m_fileSystems.folder("tmpfs") + "/entry";
        const QByteArray parent = m_fileSystems.folder("ext4");
        const QByteArray to = parent + "/entry";
        // Has to be set before the entries are made, because a default ACL acts on new entries and
        // not on those already there.
        QVERIFY(setAttributes(parent, {{"system.posix_acl_default", DefaultAcl}}));
        for (const QByteArray &path : {from, to})
            QVERIFY(folder ? mkdir(path.constData(), 0755) == 0 : makeSparse(path, 0, {}));
        // Makes sure that the copy did inherit an ACL; without one the test would pass with
        // nothing to drop.
        QVERIFY(attributesOf(to).contains("system.posix_acl_access"));
        QVERIFY(setAttributes(from, {{"user.kept", "1"}}));
        const int flags = folder ? O_RDONLY | O_DIRECTORY : O_RDONLY;

        QVERIFY(copyAttributes(EntryRef::descriptor(openPath(from, flags).get()),
                               EntryRef::descriptor(openPath(to, flags).get())));
        // Nothing but the source's attribute may remain. For a folder that means the inherited
        // default ACL is gone as well as the access ACL.
        QCOMPARE(attributesOf(to), Attributes({{"user.kept", "1"}}));
    }

    // Entries that are never opened, by name below held folders.
    void copyAttributesByNameCopiesUnopenedEntries_data()
    {
        QTest::addColumn<mode_t>("type");
        QTest::addColumn<Target>("target");
        QTest::newRow("link to other tmpfs") << mode_t(S_IFLNK) << Target::OtherTmpfs;
        QTest::newRow("link to ext4") << mode_t(S_IFLNK) << Target::Ext4;
        QTest::newRow("FIFO to ext4") << mode_t(S_IFIFO) << Target::Ext4;
        QTest::newRow("device node to same tmpfs") << mode_t(S_IFCHR) << Target::SameTmpfs;
    }
    void copyAttributesByNameCopiesUnopenedEntries()
    {
        QFETCH(mode_t, type);
        QFETCH(Target, target);
        const QByteArray fromFolder = m_fileSystems.folder("tmpfs");
        const QByteArray toFolder = m_fileSystems.targetFolder(target);
        for (const QByteArray &folder : {fromFolder, toFolder}) {
            // The space and the line break show that the name is not split or cut on its way to
            // the system calls.
            const QByteArray path = folder + "/odd name\n";
            QVERIFY(type == S_IFLNK ? symlink("missing", path.constData()) == 0
                                    : mknod(path.constData(), type | 0600, makedev(1, 3)) == 0);
        }
        // Linux allows "user." attributes on regular files and folders alone, so links, FIFOs and
        // device nodes are tested with these two namespaces.
        const Attributes attributes = {{"trusted.kind", "entry"}, {"security.label", "a"}};
        QVERIFY(setAttributes(fromFolder + "/odd name\n", attributes));

        const Fd in = openPath(fromFolder + "/odd name\n", O_PATH | O_NOFOLLOW);
        const Fd out = openPath(toFolder + "/odd name\n", O_PATH | O_NOFOLLOW);
        QVERIFY(copyAttributes(EntryRef::pathDescriptor(in.get()),
                               EntryRef::pathDescriptor(out.get())));
        QCOMPARE(attributesOf(toFolder + "/odd name\n"), attributes);
    }

    // Listing by descriptor (listxattrat) refused by a system call filter:
    // the attributes come through the held entry in /proc instead.
    void copyAttributesByPathWhereAFilterRefusesTheListingCall()
    {
        const QByteArray from = m_fileSystems.folder("tmpfs");
        const QByteArray to = m_fileSystems.folder("other-tmpfs");
        for (const QByteArray &folder : {from, to})
            QVERIFY(mknod((folder + "/node").constData(), S_IFCHR | 0600, makedev(1, 3)) == 0);
        const Attributes attributes = {{"trusted.kind", "node"}, {"security.label", "b"}};
        QVERIFY(setAttributes(from + "/node", attributes));
        const Fd source = openPath(from + "/node", O_PATH | O_NOFOLLOW);
        const Fd target = openPath(to + "/node", O_PATH | O_NOFOLLOW);

        // Stays false when the filter cannot be installed, as the work is then not run, so the
        // test fails rather than passing without a filter.
        bool copied = false;
        // The refusal is EPERM and not ENOSYS, the usual answer for an unknown call. A fallback
        // that looked for ENOSYS alone would fail here.
        withCallRefused(465, EPERM, [&] {
            copied = copyAttributes(EntryRef::pathDescriptor(source.get()),
                                    EntryRef::pathDescriptor(target.get()));
        });
        QVERIFY(copied);
        QCOMPARE(attributesOf(to + "/node"), attributes);
    }

    // The held entry is written even when its path now leads elsewhere.
    void copyAttributesOfAnEntryByPathGoToTheHeldEntry()
    {
        const QByteArray from = m_fileSystems.folder("tmpfs");
        const QByteArray base = m_fileSystems.folder("tmpfs");
        const QByteArray elsewhere = m_fileSystems.folder("tmpfs");
        // Two of the three folders exist already, made by folder(), so EEXIST is expected for
        // them; "target" is the new one.
        for (const QByteArray &folder : {from, base + "/target", elsewhere})
            QVERIFY(mkdir(folder.constData(), 0755) == 0 || errno == EEXIST);
        for (const QByteArray &folder : {from, base + "/target", elsewhere})
            QVERIFY(symlink("x", (folder + "/link").constData()) == 0);
        QVERIFY(setAttributes(from + "/link", {{"trusted.a", "1"}}));
        const Fd source = openPath(from + "/link", O_PATH | O_NOFOLLOW);
        // Both entries are held before the folder is exchanged. The order matters: opened
        // afterwards, this path would lead to the link in "elsewhere".
        const Fd target = openPath(base + "/target/link", O_PATH | O_NOFOLLOW);
        QVERIFY(rename((base + "/target").constData(), (base + "/moved").constData()) == 0);
        // From here on the old path of the target passes through a link into "elsewhere", where an
        // entry of the same name waits. A copy that used the path again would write to that one.
        QVERIFY(symlink(elsewhere.constData(), (base + "/target").constData()) == 0);

        QVERIFY(copyAttributes(EntryRef::pathDescriptor(source.get()),
                               EntryRef::pathDescriptor(target.get())));
        QCOMPARE(attributesOf(base + "/moved/link"), Attributes({{"trusted.a", "1"}}));
        QCOMPARE(attributesOf(elsewhere + "/link"), Attributes());
    }

    // A refused attribute counts as skipped, not as a failure of the copy. In the first row the
    // file system takes none of the three; in the second one right is missing and the other two
    // attributes must still arrive. A capability of -1 means that none is dropped.
    void refusedAttributeIsSkippedWithAWarning_data()
    {
        QTest::addColumn<QByteArray>("fileSystem");
        QTest::addColumn<int>("missingCapability");
        QTest::addColumn<Attributes>("copied");
        QTest::addColumn<QStringList>("warnings");
        QTest::newRow("no extended attributes on ramfs")
            << QByteArray("ramfs") << -1 << Attributes()
            << QStringList{"warning: Extended attribute not copied: \"security.capability\"",
                           "warning: Extended attribute not copied: \"trusted.b\"",
                           "warning: Extended attribute not copied: \"user.a\""};
        QTest::newRow("capability without CAP_SETFCAP")
            << QByteArray("ext4") << int(CAP_SETFCAP)
            << Attributes({{"trusted.b", "2"}, {"user.a", "1"}})
            << QStringList{"warning: Extended attribute not copied: \"security.capability\""};
    }
    void refusedAttributeIsSkippedWithAWarning()
    {
        QFETCH(QByteArray, fileSystem);
        QFETCH(int, missingCapability);
        QFETCH(Attributes, copied);
        QFETCH(QStringList, warnings);
        const QByteArray from = m_fileSystems.folder("tmpfs") + "/file";
        const QByteArray to = m_fileSystems.folder(fileSystem.constData()) + "/file";
        QVERIFY(makeSparse(from, 0, {}) && makeSparse(to, 0, {}));
        QVERIFY(setAttributes(
            from, {{"user.a", "1"}, {"trusted.b", "2"}, {"security.capability", capability()}}));
        const Fd in = openPath(from, O_RDONLY);
        const Fd out = openPath(to, O_RDONLY);

        LogRecorder log("devmode.system");
        bool copiedAll = false;
        auto copy = [&] {
            copiedAll =
                copyAttributes(EntryRef::descriptor(in.get()), EntryRef::descriptor(out.get()));
        };
        // Zero is a valid capability number, so the test is for less than zero.
        if (missingCapability >= 0)
            withoutCapability(missingCapability, copy);
        else
            copy();
        QVERIFY(copiedAll);
        QCOMPARE(attributesOf(to), copied);
        QStringList logged = log.lines();
        // The order in which a file system lists its attributes is not fixed, so the lines are
        // sorted to match the rows, which are written in sorted order.
        logged.sort();
        QCOMPARE(logged, warnings);
    }

    // A value larger than ext4 keeps in an inode's attribute block.
    void attributeTheTargetCannotHoldFails()
    {
        const QByteArray from = m_fileSystems.folder("tmpfs") + "/file";
        const QByteArray to = m_fileSystems.folder("ext4") + "/file";
        QVERIFY(makeSparse(from, 0, {}) && makeSparse(to, 0, {}));
        // 16 KiB is four times the block size the image was made with, while tmpfs takes the
        // value, so the source can be set up and the copy must fail.
        QVERIFY(setAttributes(from, {{"user.large", bytes(16 * KiB, 3)}}));

        LogRecorder log("devmode.system");
        // Unlike an attribute that is refused, one for which there is no room makes the copy fail,
        // and no warning about a skipped attribute may be logged.
        QVERIFY(!copyAttributes(EntryRef::descriptor(openPath(from, O_RDONLY).get()),
                                EntryRef::descriptor(openPath(to, O_RDONLY).get())));
        QCOMPARE(log.lines(), QStringList());
    }

    void copyFileDataKeepsHoles_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<Extents>("extents");
        QTest::addColumn<Target>("target");
        Extents scattered;
        // Sixteen extents of 4 KiB, each 12 KiB into its MiB. The file is 17 MiB long, so it
        // starts with a hole and ends with one.
        for (qint64 offset = 0; offset < 16 * MiB; offset += MiB)
            scattered << qMakePair(offset + 12 * KiB, 4 * KiB);
        const struct
        {
            const char *name;
            qint64 size;
            Extents extents;
        } files[] = {
            {"empty", 0, {}},
            {"only a hole", 8 * MiB, {}},
            {"dense, odd size", 3 * MiB + 3, {{0, 3 * MiB + 3}}},
            {"3 GiB with 4 KiB of data", 3 * GiB, {{GiB, 4 * KiB}}},
            {"data at the end", 5 * MiB, {{5 * MiB - 6 * KiB, 6 * KiB}}},
            {"trailing hole", 9 * MiB, {{0, 20 * KiB}}},
            {"scattered extents", 17 * MiB, scattered},
        };
        for (const auto &file : files) {
            for (const auto &target : Targets)
                QTest::addRow("%s to %s", file.name, target.first)
                    << file.size << file.extents << target.second;
        }
    }
    void copyFileDataKeepsHoles()
    {
        QFETCH(qint64, size);
        QFETCH(Extents, extents);
        QFETCH(Target, target);
        const QByteArray from = m_fileSystems.folder("tmpfs") + "/file";
        const QByteArray to = m_fileSystems.targetFolder(target) + "/file";
        QVERIFY(makeSparse(from, size, extents));
        // The bytes really written to the source, the base for the limit on blocks below.
        const qint64 data =
            std::accumulate(extents.cbegin(), extents.cend(), qint64(0),
                            [](qint64 sum, const auto &extent) { return sum + extent.second; });

        {
            const Fd in = openPath(from, O_RDONLY);
            Fd out = openPath(to, O_WRONLY | O_CREAT | O_EXCL);
            QVERIFY(copyData(in.get(), out.get()));
            // Closed by hand so that an error reported at closing fails the test, and before the
            // size and the blocks are looked at.
            QVERIFY(out.close());
        }
        // Copying the data alone would leave a file with a hole at its end too short: "trailing
        // hole" would end at 20 KiB and not at 9 MiB.
        QCOMPARE(qint64(statOf(to).st_size), size);
        QVERIFY(sameContent(from, to));
        // Each extent takes whole blocks, ext4 some more for its extent tree.
        const qint64 taken = qint64(statOf(to).st_blocks) * 512;
        // The extra 4 KiB for each extent cover blocks filled in part: the 6 KiB of "data at the
        // end" start in the middle of a block and take two, 8 KiB. For the file of 3 GiB the limit
        // is 4 + 4 + 16 = 24 KiB, so a copy that filled its holes is far above it.
        QVERIFY2(taken <= data + qint64(extents.size()) * 4 * KiB + 16 * KiB,
                 qPrintable(QString::number(taken)));
    }

    // A file that is shorter than its size says, as a file that shrinks
    // while it is copied is: each further chunk reads nothing. A sysfs file
    // tells a size of a page and holds a few bytes.
    void copyDataEndsWhenTheSourceHasLessThanItsSize()
    {
        const char *shorter = "/sys/kernel/uevent_seqnum";
        const Fd in = openPath(shorter, O_RDONLY);
        QVERIFY(in.valid());
        // Checks what the case rests on: the size told must be well above the few bytes the file
        // holds.
        QVERIFY(statOf(shorter).st_size > 64);
        const QByteArray to = m_fileSystems.folder("tmpfs") + "/file";
        const Fd out = openPath(to, O_WRONLY | O_CREAT | O_EXCL);
        // In a child, so that a copy that never ends can be stopped.
        const pid_t child = fork();
        // _exit leaves at once, without the exit handlers and destructors the child has copied
        // from its parent; those of FileSystems would unmount the file systems the parent still
        // uses.
        if (child == 0)
            _exit(copyData(in.get(), out.get()) ? 0 : 1);
        int status = -1;
        // Looks up to 100 times, 100 ms apart, so the copy has about ten seconds. The loop also
        // ends as soon as waitpid has collected the child.
        for (int waited = 0; waited < 100 && waitpid(child, &status, WNOHANG) == 0; ++waited)
            QThread::msleep(100);
        // Once the child was collected in the loop, waitpid gives -1 here and leaves status as it
        // was. A result of 0 means that it is still running; it is then killed and waited for, so
        // that no dead process stays behind.
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            QFAIL("the copy did not end");
        }
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    void readSizedFailsOnEveryErrorButAGrownValue_data()
    {
        // What the *xattr calls answer, one after the other: sizes, or -errno.
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("read at once") << QList<int>{5, 5} << true << QByteArray("xxxxx");
        // A size of 0 settles the matter without a second call, as the single answer in the list
        // demands.
        QTest::newRow("none") << QList<int>{0} << true << QByteArray();
        // The value grew from 3 to 5 bytes after its size was asked. The read fails with ERANGE,
        // and the whole round starts again with a new size, 5, and a read that fits.
        QTest::newRow("grown between size and read")
            << QList<int>{3, -ERANGE, 5, 5} << true << QByteArray("xxxxx");
        QTest::newRow("removed between size and read")
            << QList<int>{3, -ENODATA} << false << QByteArray();
        QTest::newRow("read error") << QList<int>{3, -EIO} << false << QByteArray();
        QTest::newRow("size error") << QList<int>{-EIO} << false << QByteArray();
    }
    void readSizedFailsOnEveryErrorButAGrownValue()
    {
        QFETCH(QList<int>, answers);
        QFETCH(bool, ok);
        QFETCH(QByteArray, value);
        int call = 0;
        QByteArray result;
        const bool read = readSized(&result, [&](char *data, size_t size) -> ssize_t {
            // A call beyond the end of the list gets EINVAL, so a loop that asks too often ends
            // with an error instead of running on.
            const int answer = answers.value(call++, -EINVAL);
            if (answer < 0) {
                errno = -answer;
                return -1;
            }
            // The call that asks for the size passes no buffer, as with the *xattr calls, and gets
            // just the number.
            if (data)
                memset(data, 'x', std::min(size, size_t(answer)));
            return answer;
        });
        QCOMPARE(read, ok);
        // Every answer must have been used and none asked for beyond them, which catches both a
        // retry too few and a call too many.
        QCOMPARE(call, answers.size());
        if (ok)
            QCOMPARE(result, value);
    }

public:
    // Not a slot, so Qt Test does not run it as a test.
    bool skipped() const { return m_skipped; }

private:
    // Lives as long as the test object, so the file systems stay mounted for all the tests and are
    // unmounted when main() ends.
    FileSystems m_fileSystems;
    bool m_skipped = false;
};

// Written out instead of using one of Qt Test's macros, because a skipped run has to end with a
// status of its own; qExec does not count skips as failures and would report success.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    TestEntryCopy test;
    QTEST_SET_MAIN_SOURCE_PATH
    const int status = QTest::qExec(&test, argc, argv);
    // The skip takes the place of the status of qExec. The test object is destroyed before the
    // application, in reverse order of their declaration, and unmounts what was mounted even then.
    return test.skipped() ? SkippedExitStatus : status;
}
#include "tst_entrycopy.moc"
