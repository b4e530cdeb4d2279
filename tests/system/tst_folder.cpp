// Walking folders by descriptor: going down only into the folder that was
// seen, listing where the file system gives no entry types, and removing and
// counting trees deeper than any stack.
#include "system/fs/fd.h"
#include "system/fs/folder.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using fs::Entry;
using fs::Fd;
using fs::FileId;
using fs::FolderPath;
using fs::listDirectory;
using fs::openDirectory;
using fs::removeTree;
using fs::treeSize;

namespace {

// O_DIRECTORY makes the open fail on anything that is not a folder. A failed open leaves -1 in the
// Fd, which callers see through valid().
Fd openFolder(const QByteArray &path)
{
    return Fd(open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// lstat does not follow a link in the last component, so the id would be that of the link itself.
// If the path is missing, info keeps its zeros and the result is {0, 0}.
FileId idOf(const QByteArray &path)
{
    struct stat info = {};
    lstat(path.constData(), &info);
    return {info.st_dev, info.st_ino};
}

// A chain of `depth` folders named "d" below `top`, with a file in the
// deepest one.
bool makeChain(const QByteArray &top, int depth)
{
    Fd folder = openFolder(top);
    // Each level is made relative to the descriptor of the one above. A path to the bottom of
    // 100000 levels would be about 200000 bytes, far over PATH_MAX, so no single path string could
    // reach it.
    for (int level = 0; level < depth && folder.valid(); ++level) {
        if (mkdirat(folder.get(), "d", 0755) != 0)
            return false;
        folder = openDirectory(folder.get(), "d");
    }
    // An openDirectory that fails ends the loop with an invalid folder. The -1 carries that
    // failure into the final check, so the function returns false.
    const Fd file(folder.valid() ? openat(folder.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)
                                 : -1);
    return file.valid() && write(file.get(), "data", 4) == 4;
}

} // namespace

class TestFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_base = QFile::encodeName(m_dir.path());
        // Mounting needs root rights. The tmpfs covers the temporary folder, so whatever the tests
        // create lives in it and vanishes with the mount.
        QVERIFY(m_dir.isValid() &&
                mount("devmode-test", m_base.constData(), "tmpfs", 0, "size=512m") == 0);
    }
    // MNT_DETACH unmounts even if a descriptor below the mount is still open.
    void cleanupTestCase() { umount2(m_base.constData(), MNT_DETACH); }

    void entering_refuses_what_is_not_the_folder_seen_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("expectOther"); // expect the id of another folder
        QTest::newRow("missing") << QByteArray("missing") << false;
        QTest::newRow("link to a folder") << QByteArray("link") << false;
        QTest::newRow("a file") << QByteArray("file") << false;
        // "inner" exists and is a real folder, so its id differing from that of "other" is the one
        // reason left to refuse it.
        QTest::newRow("another folder than seen") << QByteArray("inner") << true;
    }
    void entering_refuses_what_is_not_the_folder_seen()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, expectOther);
        const QByteArray top = m_base + "/enter";
        // The function runs once per data row on the same tree. mkpath accepts existing folders,
        // and the results of symlink and open are ignored because the link is there already from
        // the second row on.
        QVERIFY(QDir().mkpath(QFile::decodeName(top + "/inner")));
        QVERIFY(QDir().mkpath(QFile::decodeName(top + "/other")));
        symlink("inner", (top + "/link").constData());
        close(open((top + "/file").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));

        FolderPath path(openFolder(top));
        QVERIFY(path.valid());
        const FileId other = idOf(top + "/other");
        // With nullptr no id is expected, so the first three rows must be refused for what the
        // name is or for its absence.
        QVERIFY(!path.enter(name, expectOther ? &other : nullptr));
        // Still in the top folder, which holds "inner".
        QVERIFY(path.valid());
        QVERIFY(path.id() == idOf(top));
        const FileId inner = idOf(top + "/inner");
        QVERIFY(path.enter("inner", &inner));
        QVERIFY(path.id() == inner);
    }

    // ext2 without the "filetype" feature gives DT_UNKNOWN for every entry.
    void listing_finds_the_types_where_the_file_system_gives_none()
    {
        const QByteArray image = m_base + "/untyped.img";
        const QByteArray mounted = m_base + "/untyped";
        QCOMPARE(QProcess::execute("mkfs.ext2",
                                   {"-q", "-F", "-O", "^filetype", QFile::decodeName(image), "8M"}),
                 0);
        QVERIFY(QDir().mkpath(QFile::decodeName(mounted)));
        QCOMPARE(QProcess::execute(
                     "mount", {"-o", "loop", QFile::decodeName(image), QFile::decodeName(mounted)}),
                 0);
        QVERIFY(mkdir((mounted + "/folder").constData(), 0755) == 0);
        QVERIFY(symlink("folder", (mounted + "/link").constData()) == 0);
        QVERIFY(mkfifo((mounted + "/fifo").constData(), 0600) == 0);
        const Fd folder = openFolder(mounted);
        std::vector<Entry> entries;
        const bool listed = listDirectory(folder.get(), &entries);
        // Unmounting comes before the first check, since a failing QVERIFY returns at once and
        // would leave the image mounted. The folder is still open here, hence MNT_DETACH.
        umount2(mounted.constData(), MNT_DETACH);
        QVERIFY(listed);
        QMap<QByteArray, mode_t> types;
        for (const Entry &entry : entries)
            types.insert(entry.name, entry.type);
        // The map sorts by name, so the order of the listing does not matter. mkfs.ext2 creates
        // "lost+found" itself, and "." and ".." must not be listed.
        QCOMPARE(types, (QMap<QByteArray, mode_t>{{"fifo", S_IFIFO},
                                                  {"folder", S_IFDIR},
                                                  {"link", S_IFLNK},
                                                  {"lost+found", S_IFDIR}}));
    }

    // Far deeper than the 8 MiB stack of a pool thread, where the daemon
    // walks, would take by recursion.
    void chains_of_folders_are_counted_and_removed_at_any_depth()
    {
        const int depth = 100000;
        const QByteArray top = m_base + "/chain";
        QVERIFY(mkdir(top.constData(), 0755) == 0);
        QVERIFY(makeChain(top, depth));
        const Fd base = openFolder(m_base);
        const Fd chain = openFolder(top);
        // Neither start value can pass the checks below, so a worker that did nothing is noticed.
        qint64 size = -1;
        bool removed = false;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            size = treeSize(chain.get());
            removed = removeTree(base.get(), "chain");
        }));
        // The stack size takes effect only if it is set before start().
        worker->setStackSize(8 * 1024 * 1024);
        worker->start();
        // The worker writes to size and removed by reference. They may be read here without a lock
        // because wait() returned true, which means that the thread has ended.
        QVERIFY(worker->wait(120000));
        // A page for the file; folders take none on tmpfs.
        QCOMPARE(size, qint64(4096));
        QVERIFY(removed);
        struct stat info = {};
        QVERIFY(lstat(top.constData(), &info) != 0 && errno == ENOENT);
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_base;
};

QTEST_GUILESS_MAIN(TestFolder)
#include "tst_folder.moc"
