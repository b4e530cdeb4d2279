// The UI auto-test preload permissions file in defaultuser's home, including
// links planted where that user could plant them.
#include "system/system.h"
#include "systemtest.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QLoggingCategory>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// These constants build on one another and are initialised from top to bottom, so each has to stay
// below the one it uses. File comes out as /home/defaultuser/.local/share/pravix/permission.local.
const QString Home = QStringLiteral("/home/defaultuser");
const QString Local = Home + QStringLiteral("/.local");
const QString Share = Local + QStringLiteral("/share");
const QString Folder = Share + QStringLiteral("/pravix");
const QString File = Folder + QStringLiteral("/permission.local");
const QByteArray Content = "env LD_PRELOAD=/usr/lib/libpravix-driver-hook.so\n";

// Where a planted link points: root's data that must stay as it is.
const QString Victim = QStringLiteral("/var/lib/devmode-victim");
// A hard link can only be made within one file system, so this has to lie on the same one as File.
// That is why it is under /home and not inside Victim.
const QString RootFile = QStringLiteral("/home/root-file");

// Expected log lines start with the message's level and are compared whole, down to the quotes and
// the spelling. A change to a logged message needs the same change here.
const QString NoFolderWarning = QStringLiteral("warning: Failed to create permissions directory");
QString notCreated(const char *reason)
{
    return QStringLiteral("debug: Unable to create permssions file: \"%1\"")
        .arg(QLatin1String(reason));
}

// Describes the entry itself, as lstat() does not follow a link. An st_mode of 0 stands for an
// entry that is missing or cannot be looked at; a real one has file type bits set, so its mode is
// not 0. Callers use this to test for existence.
struct stat entryInfo(const QString &path)
{
    struct stat info = {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0)
        info.st_mode = 0;
    return info;
}

bool isLink(const QString &path)
{
    return S_ISLNK(entryInfo(path).st_mode);
}

// Waits for rm to end, so the path can be made again straight away. A missing path is no error
// because of -f, and the exit code is not looked at.
void removeTree(const QString &path)
{
    // rm does not follow links, the one given included.
    QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), path});
}

// A QVERIFY that fails in here marks the test as failed but returns only from this helper; the
// caller goes on. The content is flushed when the QFile goes out of scope.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// An empty result means an empty file, a missing one or a folder. victimSnapshot() relies on this
// to pass folders through the same hashing as files.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Paths, kinds and checksums of everything a planted link could reach (not
// link counts: replacing a hard link lowers its target's).
QStringList victimSnapshot()
{
    // One text per entry: path, mode in octal (a plain file with rights 644 shows as 100644) and
    // checksum. The order is the one the directory is read in, so two snapshots compare equal only
    // when the same entries come back in the same order.
    QStringList entries;
    const QStringList roots{Victim, RootFile, QStringLiteral("/etc/passwd")};
    for (const QString &root : roots) {
        // The iterator does not return the root itself and finds nothing below a plain file, so
        // the root is put in first. Without that, RootFile and /etc/passwd would not be in the
        // snapshot at all.
        QStringList paths{root};
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            paths << it.next();
        for (const QString &path : paths) {
            const struct stat info = entryInfo(path);
            entries << QStringLiteral("%1 %2 %3")
                           .arg(path)
                           .arg(info.st_mode, 0, 8)
                           .arg(QString::fromLatin1(
                               QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256)
                                   .toHex()));
        }
    }
    return entries;
}

uid_t defaultUser()
{
    // uid_t(-1) stands for an account that does not exist; initTestCase() checks for it.
    const passwd *entry = getpwnam("defaultuser");
    return entry ? entry->pw_uid : uid_t(-1);
}

// Folders made as defaultuser would make them.
void makeUserFolders(const QStringList &paths)
{
    // The owner is copied from the home folder itself, so these folders match what the tests later
    // compare with. Handing them over with chown needs root.
    const struct stat home = entryInfo(Home);
    for (const QString &path : paths) {
        // mkdir makes one level and fails on a folder that is already there, so the list has to
        // run from parent to child and the home has to be cleared by init() first.
        QVERIFY(QDir().mkdir(path));
        QVERIFY(chown(QFile::encodeName(path).constData(), home.st_uid, home.st_gid) == 0);
    }
}

// The first word of a name tells which level below the home is wrong: the file, its folder, share
// or .local. The two with "As" are no links but an entry of the wrong kind.
enum Plant {
    NothingPlanted,
    FileLinkToPasswd,
    FileLinkToNewFile,
    FileHardLink,
    FolderLink,
    ShareLink,
    LocalLink,
    LocalAsFile,
    FileAsFolder,
};

// Sets up the home as a row wants it; returns the planted entry's path.
QString plant(Plant what)
{
    // Levels above the planted entry are real folders owned by the user, so a row tests just one
    // bad step in the path. Results of link calls are dropped here; the test itself checks that
    // the entry exists.
    switch (what) {
    case NothingPlanted:
        return QString();
    case FileLinkToPasswd:
        makeUserFolders({Local, Share, Folder});
        QFile::link(QStringLiteral("/etc/passwd"), File);
        return File;
    case FileLinkToNewFile:
        makeUserFolders({Local, Share, Folder});
        // The target does not exist, so opening File for writing through this link would create
        // new-file in root's folder.
        QFile::link(Victim + QStringLiteral("/new-file"), File);
        return File;
    case FileHardLink:
        makeUserFolders({Local, Share, Folder});
        // File and RootFile now share one inode. Writing in place would change RootFile too, which
        // the snapshot shows as another checksum; only replacing the entry leaves it alone.
        link(QFile::encodeName(RootFile).constData(), QFile::encodeName(File).constData());
        return File;
    case FolderLink:
        makeUserFolders({Local, Share});
        // Victim holds a permission.local of its own, so following this link would overwrite or
        // delete root's file.
        QFile::link(Victim, Folder);
        return Folder;
    case ShareLink:
        makeUserFolders({Local});
        // Following this link would make a pravix folder inside Victim, which the test looks for
        // by name.
        QFile::link(Victim, Share);
        return Share;
    case LocalLink:
        QFile::link(Victim, Local);
        return Local;
    case LocalAsFile:
        writeFile(Local, "not a folder\n");
        return Local;
    case FileAsFolder:
        makeUserFolders({Local, Share, Folder, File});
        // With something inside, the folder can be neither removed by a plain rmdir nor replaced
        // by a rename.
        writeFile(File + QStringLiteral("/inside"), "x\n");
        return File;
    }
    return QString();
}
} // namespace

// Lets QTest carry a Plant in a data column. The macro specialises a template, so it has to stand
// outside the unnamed namespace.
Q_DECLARE_METATYPE(Plant)

class TestPreload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void enabling_writes_exactly_the_one_line_data();
    void enabling_writes_exactly_the_one_line();
    void folders_made_for_the_file_belong_to_the_user();
    void disabling_removes_only_the_file_data();
    void disabling_removes_only_the_file();
    void never_follows_or_writes_through_a_planted_link_data();
    void never_follows_or_writes_through_a_planted_link();
};

void TestPreload::initTestCase()
{
    // A failure in initTestCase() keeps the test functions from running, so nothing is deleted
    // under /home or /var/lib on a real machine.
    QVERIFY2(qEnvironmentVariableIsSet("SIMDEVICE_ACTIVE"), "run this only on a simulated device");
    QVERIFY(QFileInfo(Home).isDir());
    // If the user were root, folders owned by the user and entries owned by root could not be told
    // apart.
    QVERIFY(defaultUser() != uid_t(-1) && defaultUser() != 0);
    // The expected "debug:" lines come from this category, so its debug level has to be on.
    QLoggingCategory::setFilterRules(QStringLiteral("devmode.system.debug=true"));
}

void TestPreload::init()
{
    // Clearing at the start as well as in cleanup() also covers what an aborted run left behind.
    removeTree(Local);
    removeTree(Victim);
    QVERIFY(QDir().mkpath(Victim + QStringLiteral("/sub")));
    writeFile(Victim + QStringLiteral("/permission.local"), "root's own\n");
    writeFile(Victim + QStringLiteral("/sub/keep"), "keep\n");
    writeFile(RootFile, "root data\n");
}

void TestPreload::cleanup()
{
    removeTree(Local);
    removeTree(Victim);
    QFile::remove(RootFile);
}

void TestPreload::enabling_writes_exactly_the_one_line_data()
{
    // An empty earlierContent means that no file is written beforehand; times is how often the
    // preload is enabled in a row.
    QTest::addColumn<QStringList>("userFolders");
    QTest::addColumn<QByteArray>("earlierContent");
    QTest::addColumn<int>("times");

    QTest::newRow("no folder yet") << QStringList() << QByteArray() << 1;
    QTest::newRow("folder in place") << QStringList{Local, Share, Folder} << QByteArray() << 1;
    QTest::newRow("file with other content")
        << QStringList{Local, Share, Folder} << QByteArray("env LD_PRELOAD=/tmp/other.so\nmore\n")
        << 1;
    QTest::newRow("enabling twice") << QStringList() << QByteArray() << 2;
}

void TestPreload::enabling_writes_exactly_the_one_line()
{
    QFETCH(QStringList, userFolders);
    QFETCH(QByteArray, earlierContent);
    QFETCH(int, times);

    makeUserFolders(userFolders);
    if (!earlierContent.isEmpty())
        writeFile(File, earlierContent);
    // Started after the setup and before System is made, so anything its constructor logs counts
    // as well.
    LogRecorder log("devmode.system");

    System system;
    for (int i = 0; i < times; ++i)
        QVERIFY(system.setAutoTestPreload(true));
    QCOMPARE(readFile(File), Content);
    QCOMPARE(log.lines(), QStringList());
    // Nothing else is left in the folder, such as a temporary file.
    QCOMPARE(QDir(Folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("permission.local")});
    // The file itself is the daemon's.
    QCOMPARE(entryInfo(File).st_uid, uid_t(0));
}

void TestPreload::folders_made_for_the_file_belong_to_the_user()
{
    // Only .local is given, so the call has to make share and pravix itself and hand them over.
    // Local is in the loop too, to show that its owner is left as it was.
    makeUserFolders({Local});
    const struct stat home = entryInfo(Home);

    System system;
    QVERIFY(system.setAutoTestPreload(true));
    for (const QString &path : {Local, Share, Folder}) {
        const struct stat info = entryInfo(path);
        QVERIFY2(S_ISDIR(info.st_mode), qPrintable(path));
        QCOMPARE(info.st_uid, home.st_uid);
        QCOMPARE(info.st_gid, home.st_gid);
    }
    QCOMPARE(readFile(File), Content);
}

void TestPreload::disabling_removes_only_the_file_data()
{
    QTest::addColumn<QStringList>("userFolders");
    QTest::addColumn<bool>("withFile");

    QTest::newRow("file present") << QStringList{Local, Share, Folder} << true;
    QTest::newRow("file absent") << QStringList{Local, Share, Folder} << false;
    QTest::newRow("folder absent") << QStringList() << false;
}

void TestPreload::disabling_removes_only_the_file()
{
    QFETCH(QStringList, userFolders);
    QFETCH(bool, withFile);

    makeUserFolders(userFolders);
    if (withFile)
        writeFile(File, Content);
    // The same list says what is put beside the file and what has to be left at the end: "other"
    // where the folder exists, nothing where the call has to make it.
    const QStringList others =
        userFolders.isEmpty() ? QStringList() : QStringList{QStringLiteral("other")};
    for (const QString &other : others)
        writeFile(Folder + QLatin1Char('/') + other, "other\n");
    LogRecorder log("devmode.system");

    System system;
    QVERIFY(system.setAutoTestPreload(false));
    QVERIFY(!QFileInfo::exists(File));
    QCOMPARE(log.lines(), QStringList());
    // The folder is made when it is missing and stays, with what else is in it.
    QVERIFY(QFileInfo(Folder).isDir());
    QCOMPARE(QDir(Folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             others);
}

void TestPreload::never_follows_or_writes_through_a_planted_link_data()
{
    QTest::addColumn<Plant>("planted");
    QTest::addColumn<bool>("enable");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("plantedStays");
    QTest::addColumn<QStringList>("logLines");

    // Where the file itself is the link, the call succeeds and the link goes. Where a folder above
    // it is the link, the call fails and the link stays. Enabling then logs two lines, for the
    // folder and for the file, while disabling logs only the first.
    const QStringList quiet;
    const QStringList refused{NoFolderWarning, notCreated("Not a directory")};
    QTest::newRow("file is a link to /etc/passwd, enabling")
        << FileLinkToPasswd << true << true << false << quiet;
    QTest::newRow("file is a link to /etc/passwd, disabling")
        << FileLinkToPasswd << false << true << false << quiet;
    QTest::newRow("file is a link to a file yet to be made, enabling")
        << FileLinkToNewFile << true << true << false << quiet;
    QTest::newRow("file is a hard link to root's file, enabling")
        << FileHardLink << true << true << false << quiet;
    QTest::newRow("file is a hard link to root's file, disabling")
        << FileHardLink << false << true << false << quiet;
    QTest::newRow("folder is a link, enabling") << FolderLink << true << false << true << refused;
    QTest::newRow("folder is a link, disabling")
        << FolderLink << false << false << true << QStringList{NoFolderWarning};
    QTest::newRow("share is a link, enabling") << ShareLink << true << false << true << refused;
    QTest::newRow("share is a link, disabling")
        << ShareLink << false << false << true << QStringList{NoFolderWarning};
    QTest::newRow(".local is a link, enabling") << LocalLink << true << false << true << refused;
    QTest::newRow(".local is a link, disabling")
        << LocalLink << false << false << true << QStringList{NoFolderWarning};
    // Not links, but the folder cannot be made or the file not replaced.
    QTest::newRow(".local is a file, enabling") << LocalAsFile << true << false << true << refused;
    // The folder warning is still logged, but the result is true: below a plain file there can be
    // no permission file, so what disabling asks for already holds.
    QTest::newRow(".local is a file, disabling: no file can be there")
        << LocalAsFile << false << true << true << QStringList{NoFolderWarning};
    QTest::newRow("file is a folder, enabling")
        << FileAsFolder << true << false << true << QStringList{notCreated("Is a directory")};
    QTest::newRow("file is a folder, disabling") << FileAsFolder << false << false << true << quiet;
}

void TestPreload::never_follows_or_writes_through_a_planted_link()
{
    QFETCH(Plant, planted);
    QFETCH(bool, enable);
    QFETCH(bool, result);
    QFETCH(bool, plantedStays);
    QFETCH(QStringList, logLines);

    const QString path = plant(planted);
    const struct stat plantedBefore = entryInfo(path);
    // Catches a plant that did not work, as plant() does not report it. NothingPlanted would stop
    // here too, since its empty path gives mode 0.
    QVERIFY(plantedBefore.st_mode != 0);
    const QStringList victimBefore = victimSnapshot();
    LogRecorder log("devmode.system");

    System system;
    QCOMPARE(system.setAutoTestPreload(enable), result);
    QCOMPARE(log.lines(), logLines);
    QCOMPARE(victimSnapshot(), victimBefore);
    QVERIFY(!QFileInfo::exists(Victim + QStringLiteral("/new-file")));
    QVERIFY(!QFileInfo::exists(Victim + QStringLiteral("/pravix")));

    const struct stat after = entryInfo(path);
    if (plantedStays) {
        // The same inode and mode mean that the entry was neither replaced nor changed.
        QCOMPARE(after.st_ino, plantedBefore.st_ino);
        QCOMPARE(after.st_mode, plantedBefore.st_mode);
    } else if (enable) {
        // A new file of its own took the planted entry's place.
        QVERIFY(S_ISREG(after.st_mode));
        QCOMPARE(after.st_nlink, nlink_t(1));
        // A freed inode number may be used again, so this holds for certain only while the new
        // file is made before the old entry goes.
        QVERIFY(after.st_ino != plantedBefore.st_ino);
        QCOMPARE(readFile(File), Content);
    } else {
        // Mode 0 is entryInfo()'s sign for a missing entry. A dangling link would still show up
        // here.
        QCOMPARE(after.st_mode, mode_t(0));
    }
    // A link is left only where one was planted and had to stay: true for FolderLink, false for
    // LocalAsFile, which stays but is no link, and false for FileLinkToPasswd, which is replaced
    // or removed.
    QVERIFY(isLink(path) == (plantedStays && S_ISLNK(plantedBefore.st_mode)));
}

QTEST_GUILESS_MAIN(TestPreload)
#include "tst_preload.moc"
