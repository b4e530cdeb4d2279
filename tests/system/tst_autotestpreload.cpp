// The UI auto-test preload permissions file in defaultuser's home, including
// links planted where that user could plant them, writes that fail, and a
// home that is missing: the walk and the writes of UserFolder, through the
// one module that uses it.
#include "simulateddevice.h"
#include "system/autotestpreload.h"
#include "system/fs/fd.h"
#include "systemtest.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using fs::Fd;

namespace {
const QString Home = QStringLiteral("/home/defaultuser");
// The device's own home of defaultuser, while a test lays out another.
const QString SavedHome = QStringLiteral("/home/defaultuser.saved");
// File-scope constants are initialised in the order they are written, and each of these is built
// from the one before, so the order from Home down to File has to stay.
const QString Local = Home + QStringLiteral("/.local");
const QString Share = Local + QStringLiteral("/share");
const QString Folder = Share + QStringLiteral("/pravix");
const QString File = Folder + QStringLiteral("/permission.local");
// Tests compare the file with this byte for byte, the final newline included. It is 49 bytes long,
// which the file size limit further down relies on.
const QByteArray Content = "env LD_PRELOAD=/usr/lib/libpravix-driver-hook.so\n";

// Where a planted link points: root's data that must stay as it is.
const QString Victim = QStringLiteral("/var/lib/devmode-victim");
// This lies in /home because plant() makes a hard link to it inside the home, and a hard link
// cannot cross from one file system to another.
const QString RootFile = QStringLiteral("/home/root-file");

// The expected texts are compared whole with the recorded log lines, so the level in front, the
// quotation marks and every letter have to match what the module logs.
const QString NoFolderWarning = QStringLiteral("warning: Failed to create permissions directory");
QString linkWarning(const QString &path)
{
    return QStringLiteral("warning: Link in the path of the permissions file, not followed: \"%1\"")
        .arg(path);
}
QString foreignWarning(const QString &path)
{
    return QStringLiteral("warning: Folder in the path of the permissions file not owned by the "
                          "owner of the home, nothing written there: \"%1\"")
        .arg(path);
}
// The reason is the system's text for an error number: notCreated("Is a directory") ends in that
// text within quotation marks.
QString notCreated(const char *reason)
{
    return QStringLiteral("debug: Unable to create permssions file: \"%1\"")
        .arg(QLatin1String(reason));
}

// Looks at the entry itself and not at what a link points to. A mode of 0 stands for "nothing
// there" and cannot be mistaken for an entry, since a real one has its type bits set.
struct stat entryInfo(const QString &path)
{
    struct stat info = {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0)
        info.st_mode = 0;
    return info;
}

// A missing path gives false, because its mode of 0 carries no type bits.
bool isLink(const QString &path)
{
    return S_ISLNK(entryInfo(path).st_mode);
}

// Waits until rm has ended, so callers can lay out the same path right away. A path that does not
// exist is no error with -f.
void removeTree(const QString &path)
{
    // rm does not follow links, the one given included.
    QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), path});
}

// A failed check in a helper like this marks the test as failed but returns from the helper alone;
// the calling test runs on. The content is flushed when the QFile goes out of scope, so it can be
// read back once this returns.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A missing file and an empty one both give an empty array. Where the difference matters, tests
// also check that the file exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Paths, kinds and checksums of everything a planted link could reach (not
// link counts: replacing a hard link lowers its target's).
QStringList victimSnapshot()
{
    // A root that is missing still gets a line, with mode 0, so an entry that appears or vanishes
    // makes two snapshots differ.
    QStringList entries;
    const QStringList roots{Victim, RootFile, QStringLiteral("/etc/passwd")};
    for (const QString &root : roots) {
        QStringList paths{root};
        // For a root that is a plain file the iterator finds nothing, and the list keeps just the
        // root itself. Hidden and System bring in dot files and special entries; links to folders
        // are listed but not entered.
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            paths << it.next();
        for (const QString &path : paths) {
            const struct stat info = entryInfo(path);
            // The mode is written in octal with its type bits, so a plain file with mode 0644
            // shows as 100644. A folder cannot be read as a file and gets the checksum of empty
            // data, so for folders the path and the mode are what counts.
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

// The entries of the permissions folder, by name.
QStringList folderEntries()
{
    // Hidden is needed to see temporary files, whose names begin with a dot. Sorting by name gives
    // the lists that tests compare a fixed order.
    return QDir(Folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// defaultuser's user and group ids, -1 each while the user database has no
// such user.
std::pair<uid_t, gid_t> defaultUserIds()
{
    passwd entry = {};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r("defaultuser", &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {uid_t(-1), gid_t(-1)};
    return {found->pw_uid, found->pw_gid};
}

uid_t defaultUser()
{
    return defaultUserIds().first;
}

gid_t defaultUserGroup()
{
    return defaultUserIds().second;
}

// Moves the device's home of defaultuser aside; cleanup() puts it back.
void moveHomeAside()
{
    // A rename keeps the home's inode, owner and content. From here on nothing stands at Home
    // until the test or the module puts something there, and the existence of SavedHome is what
    // tells cleanup() to undo this.
    QVERIFY(rename(QFile::encodeName(Home).constData(), QFile::encodeName(SavedHome).constData()) ==
            0);
}

// Folders made as defaultuser would make them.
void makeUserFolders(const QStringList &paths)
{
    // The owner is read from the home itself, so the home must be in place. mkdir makes one level
    // and fails on a folder that exists, so paths have to be new and listed parents first, as in
    // {Local, Share, Folder}.
    const struct stat home = entryInfo(Home);
    for (const QString &path : paths) {
        QVERIFY(QDir().mkdir(path));
        QVERIFY(chown(QFile::encodeName(path).constData(), home.st_uid, home.st_gid) == 0);
    }
}

enum Plant {
    NothingPlanted,
    HomeLink,
    HomeAsFile,
    FileLinkToPasswd,
    FileLinkToNewFile,
    FileHardLink,
    FolderLink,
    ShareLink,
    LocalLink,
    LocalAsFile,
    FileAsFolder,
    RootsLocal,
    RootsFolderWithFile,
    OlderVersionsFolders,
    NobodysFolder,
};

// Sets up the home as a row wants it; returns the planted entry's path.
QString plant(Plant what)
{
    switch (what) {
    case NothingPlanted:
        return QString();
    case HomeLink:
        moveHomeAside();
        QFile::link(Victim, Home);
        return Home;
    case HomeAsFile:
        moveHomeAside();
        writeFile(Home, "not a folder\n");
        return Home;
    case FileLinkToPasswd:
        makeUserFolders({Local, Share, Folder});
        QFile::link(QStringLiteral("/etc/passwd"), File);
        return File;
    case FileLinkToNewFile:
        makeUserFolders({Local, Share, Folder});
        QFile::link(Victim + QStringLiteral("/new-file"), File);
        return File;
    case FileHardLink:
        makeUserFolders({Local, Share, Folder});
        link(QFile::encodeName(RootFile).constData(), QFile::encodeName(File).constData());
        return File;
    case FolderLink:
        makeUserFolders({Local, Share});
        QFile::link(Victim, Folder);
        return Folder;
    case ShareLink:
        makeUserFolders({Local});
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
        writeFile(File + QStringLiteral("/inside"), "x\n");
        return File;
    case RootsLocal:
        // A folder of root's that sat in the home, renamed by its owner.
        mkdir(QFile::encodeName(Local).constData(), 0700);
        return Local;
    case RootsFolderWithFile:
        makeUserFolders({Local, Share});
        mkdir(QFile::encodeName(Folder).constData(), 0700);
        writeFile(File, "root's own\n");
        return Folder;
    case OlderVersionsFolders:
        // What a root mkpath of the whole path leaves, with the file.
        QDir().mkpath(Folder);
        writeFile(File, Content);
        return Folder;
    case NobodysFolder:
        makeUserFolders({Local, Share});
        mkdir(QFile::encodeName(Folder).constData(), 0755);
        chown(QFile::encodeName(Folder).constData(), 65534, 65534);
        return Folder;
    }
    return QString();
}

// The attacker script where defaultuser can read it.
const QString AttackerScript = QStringLiteral("/var/lib/devmode-preload-attacker.py");
// Processes swapping at once, and walks tried against them.
constexpr int Swappers = 6;
// Each row of the race test makes this many walks, so its three rows come to 600.
constexpr int RaceTrials = 200;

// Runs autotestpreload_attacker.py as defaultuser: it swaps FOLDER/NAME and
// FOLDER/OTHER while it runs. Stopped and let go on by the test, so that no
// swap is under way while the test looks or lays out the next trial.
class Swapper
{
public:
    // Starting does not wait for the script; ready() has to be called before the first pause().
    // setpriv drops the user, the group and the extra groups and then turns into python within the
    // same process, so the process id kept here is the script's and signals sent to it reach the
    // script.
    Swapper(const QString &folder, const QString &name, const QString &other)
    {
        // Errors of the script go straight to the test's output, while its standard output stays
        // readable for ready().
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("setpriv"),
                        {QStringLiteral("--reuid=%1").arg(defaultUser()),
                         QStringLiteral("--regid=%1").arg(defaultUserGroup()),
                         QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"),
                         AttackerScript, folder, name, other});
    }
    // SIGKILL also ends a process that is stopped, so this works on a paused swapper. SIGTERM
    // would stay pending until the process was continued.
    ~Swapper()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    Swapper(const Swapper &) = delete;
    Swapper &operator=(const Swapper &) = delete;

    bool ready()
    {
        // Lines already buffered are used up before waiting for more, since one read can bring
        // several. Other lines than "ready" are skipped; ten seconds without output, or the end of
        // the process, give false.
        while (m_process.canReadLine() || m_process.waitForReadyRead(10000)) {
            if (m_process.readLine().trimmed() == "ready")
                return true;
        }
        return false;
    }
    // Returns once the process is stopped.
    bool pause()
    {
        const auto pid = pid_t(m_process.processId());
        // kill() returns before the target has really stopped, and a swap could still be under
        // way, so the loop below watches the process state.
        if (kill(pid, SIGSTOP) != 0)
            return false;
        // At most 20000 rounds of 50 microseconds, so the sleeps add up to at least one second
        // before this gives up.
        for (int wait = 0; wait < 20000; ++wait) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                return false;
            const QByteArray line = stat.readAll();
            // The state follows the command name, which stands in parentheses and may itself hold
            // spaces or parentheses, so the last ")" is searched. In "123 (python3) T 1" it is at
            // index 12, and index 14 holds the "T" of a stopped process.
            if (line.mid(line.lastIndexOf(')') + 2, 1) == "T")
                return true;
            usleep(50);
        }
        return false;
    }
    void resume() { kill(pid_t(m_process.processId()), SIGCONT); }

private:
    QProcess m_process;
};

// What changed of a root folder made with mode 0700 and one 0600 file
// "secret" in it, reached through `fd` wherever it was moved; empty when
// nothing did.
QString changeOfRootsFolder(int fd)
{
    struct stat info = {};
    if (fstat(fd, &info) != 0)
        return QStringLiteral("cannot be looked at");
    // The mask drops the type bits, so that an untouched folder compares equal to 0700.
    if (info.st_uid != 0 || info.st_gid != 0 || (info.st_mode & 07777) != 0700)
        return QStringLiteral("owner %1:%2, mode %3")
            .arg(info.st_uid)
            .arg(info.st_gid)
            .arg(info.st_mode & 07777, 0, 8);
    // This path leads to the opened folder itself, whichever name it has by now.
    const QString path = QStringLiteral("/proc/self/fd/%1").arg(fd);
    const QStringList entries =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // The list has to be exactly this one name. If a walk had gone on into the folder and made
    // share there, the result would be "holds secret share".
    if (entries != QStringList{QStringLiteral("secret")})
        return QStringLiteral("holds ") + entries.join(QLatin1Char(' '));
    const struct stat secret = entryInfo(path + QStringLiteral("/secret"));
    if (secret.st_uid != 0 || (secret.st_mode & 07777) != 0600)
        return QStringLiteral("its file changed");
    return QString();
}

// How a test makes the writing of the file fail.
enum WriteFailure {
    FileSystemFull,
    FileSizeLimit,
};

// What stands at a name in the folder.
enum EntryKind {
    PlainFile,
    LinkToRootsFile,
    SubFolder,
};
} // namespace

// Test data columns carry their values in QVariant, which needs these enums declared as meta
// types. The macro has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Plant)
Q_DECLARE_METATYPE(WriteFailure)
Q_DECLARE_METATYPE(EntryKind)

class TestAutoTestPreload : public QObject
{
    Q_OBJECT

private slots:
    // QtTest finds the tests through these slots. initTestCase() runs once, while init() and
    // cleanup() run around each data row, so every row starts from a fresh layout. A slot ending
    // in _data supplies the rows of the test it is named after.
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
    void a_folder_the_user_does_not_own_is_never_written_to_data();
    void a_folder_the_user_does_not_own_is_never_written_to();
    void a_failed_write_leaves_the_file_as_it_was_data();
    void a_failed_write_leaves_the_file_as_it_was();
    void the_next_write_removes_temporary_files_left_behind_data();
    void the_next_write_removes_temporary_files_left_behind();
    void a_missing_home_is_made_for_its_user_data();
    void a_missing_home_is_made_for_its_user();
    void no_folder_of_root_is_handed_over_in_a_race_data();
    void no_folder_of_root_is_handed_over_in_a_race();

private:
    // Holds the content of /etc/passwd while a test has replaced that file; empty means there is
    // nothing to put back. It is a member so that cleanup() can restore the file even when the
    // test returned early on a failed check.
    QByteArray m_passwd;
};

void TestAutoTestPreload::initTestCase()
{
    QVERIFY2(SimulatedDevice::enter(), SimulatedDevice::Required);
    QVERIFY(QFileInfo(Home).isDir());
    QVERIFY(defaultUser() != uid_t(-1) && defaultUser() != 0);
}

void TestAutoTestPreload::init()
{
    removeTree(Local);
    removeTree(Victim);
    QVERIFY(QDir().mkpath(Victim + QStringLiteral("/sub")));
    // Lies at the name that a followed link to the folder would lead to, with a content that
    // differs from Content.
    writeFile(Victim + QStringLiteral("/permission.local"), "root's own\n");
    writeFile(Victim + QStringLiteral("/sub/keep"), "keep\n");
    writeFile(RootFile, "root data\n");
}

void TestAutoTestPreload::cleanup()
{
    // Comes before the removal of .local, because a folder cannot be removed while something is
    // mounted on it. Detaching works even when the mount is in use. In most tests nothing is
    // mounted and the call just fails, so its result is ignored.
    umount2(QFile::encodeName(Folder).constData(), MNT_DETACH);
    removeTree(Local);
    removeTree(Victim);
    QFile::remove(RootFile);
    QFile::remove(AttackerScript);
    // The race test's first row leaves this folder directly in the home. In the other rows it lies
    // below .local and is already gone.
    removeTree(Home + QStringLiteral("/roots"));
    // Whatever stands in for the home has to go first, as a folder cannot be renamed onto a file,
    // a link or a folder with content.
    if (QFileInfo::exists(SavedHome)) {
        removeTree(Home);
        QVERIFY(rename(QFile::encodeName(SavedHome).constData(),
                       QFile::encodeName(Home).constData()) == 0);
    }
    if (!m_passwd.isEmpty()) {
        writeFile(QStringLiteral("/etc/passwd"), m_passwd);
        m_passwd.clear();
    }
}

void TestAutoTestPreload::enabling_writes_exactly_the_one_line_data()
{
    QTest::addColumn<QStringList>("userFolders");
    QTest::addColumn<QByteArray>("earlierContent");
    QTest::addColumn<int>("times");

    QTest::newRow("no folder yet") << QStringList() << QByteArray() << 1;
    QTest::newRow("folder in place") << QStringList{Local, Share, Folder} << QByteArray() << 1;
    QTest::newRow("file with other content")
        << QStringList{Local, Share, Folder} << QByteArray("env LD_PRELOAD=/tmp/other.so\nmore\n")
        << 1;
    // The second round finds the file of the first already in place and has to end with the same
    // single line.
    QTest::newRow("enabling twice") << QStringList() << QByteArray() << 2;
}

void TestAutoTestPreload::enabling_writes_exactly_the_one_line()
{
    QFETCH(QStringList, userFolders);
    QFETCH(QByteArray, earlierContent);
    QFETCH(int, times);

    makeUserFolders(userFolders);
    if (!earlierContent.isEmpty())
        writeFile(File, earlierContent);
    // The recorder is set up after the layout is done, so that it covers the module's work.
    LogRecorder log("devmode.system");

    AutoTestPreload preload;
    for (int i = 0; i < times; ++i)
        QVERIFY(preload.setGranted(true));
    QCOMPARE(readFile(File), Content);
    QCOMPARE(log.lines(), QStringList());
    // Nothing else is left in the folder, such as a temporary file.
    QCOMPARE(folderEntries(), QStringList{QStringLiteral("permission.local")});
    // The file itself is the daemon's.
    QCOMPARE(entryInfo(File).st_uid, uid_t(0));
}

void TestAutoTestPreload::folders_made_for_the_file_belong_to_the_user()
{
    // One folder is found and two have to be made, so the checks below cover both cases.
    makeUserFolders({Local});
    const struct stat home = entryInfo(Home);

    AutoTestPreload preload;
    QVERIFY(preload.setGranted(true));
    for (const QString &path : {Local, Share, Folder}) {
        const struct stat info = entryInfo(path);
        QVERIFY2(S_ISDIR(info.st_mode), qPrintable(path));
        QCOMPARE(info.st_uid, home.st_uid);
        QCOMPARE(info.st_gid, home.st_gid);
    }
    QCOMPARE(readFile(File), Content);
}

void TestAutoTestPreload::disabling_removes_only_the_file_data()
{
    QTest::addColumn<QStringList>("userFolders");
    QTest::addColumn<bool>("withFile");

    QTest::newRow("file present") << QStringList{Local, Share, Folder} << true;
    QTest::newRow("file absent") << QStringList{Local, Share, Folder} << false;
    QTest::newRow("folder absent") << QStringList() << false;
}

void TestAutoTestPreload::disabling_removes_only_the_file()
{
    QFETCH(QStringList, userFolders);
    QFETCH(bool, withFile);

    makeUserFolders(userFolders);
    if (withFile)
        writeFile(File, Content);
    // A second file beside the permissions file shows that disabling leaves other entries alone.
    // Without a folder there is no place to put it.
    const QStringList others =
        userFolders.isEmpty() ? QStringList() : QStringList{QStringLiteral("other")};
    for (const QString &other : others)
        writeFile(Folder + QLatin1Char('/') + other, "other\n");
    LogRecorder log("devmode.system");

    AutoTestPreload preload;
    QVERIFY(preload.setGranted(false));
    QVERIFY(!QFileInfo::exists(File));
    QCOMPARE(log.lines(), QStringList());
    // The folder is made when it is missing and stays, with what else is in it.
    QVERIFY(QFileInfo(Folder).isDir());
    QCOMPARE(folderEntries(), others);
}

void TestAutoTestPreload::never_follows_or_writes_through_a_planted_link_data()
{
    QTest::addColumn<Plant>("planted");
    QTest::addColumn<bool>("enable");
    QTest::addColumn<bool>("result");
    // True when the planted entry itself has to stay untouched. False means that enabling puts a
    // new file in its place, or that disabling removes it.
    QTest::addColumn<bool>("plantedStays");
    QTest::addColumn<QStringList>("logLines");

    const QStringList quiet;
    // A link is never followed. Enabling fails; disabling succeeds, as the
    // file cannot be at the end of the path.
    const auto refused = [](const QString &link) {
        // The lines are compared in this order. Enabling logs one line more than disabling, for
        // the file that could not be made.
        return QStringList{NoFolderWarning, linkWarning(link), notCreated("Not a directory")};
    };
    const auto withdrawn = [](const QString &link) {
        return QStringList{NoFolderWarning, linkWarning(link)};
    };
    // A link at the file's own name stops nothing: the name is given to a new file or removed, and
    // the target is left alone. These rows therefore expect success and an empty log, unlike links
    // further up the path.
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
    QTest::newRow("folder is a link, enabling")
        << FolderLink << true << false << true << refused(Folder);
    QTest::newRow("folder is a link, disabling")
        << FolderLink << false << true << true << withdrawn(Folder);
    QTest::newRow("share is a link, enabling")
        << ShareLink << true << false << true << refused(Share);
    QTest::newRow("share is a link, disabling")
        << ShareLink << false << true << true << withdrawn(Share);
    QTest::newRow(".local is a link, enabling")
        << LocalLink << true << false << true << refused(Local);
    QTest::newRow(".local is a link, disabling")
        << LocalLink << false << true << true << withdrawn(Local);
    // Not links, but the folder cannot be made or the file not replaced.
    const QStringList notAFolder{NoFolderWarning, notCreated("Not a directory")};
    QTest::newRow(".local is a file, enabling")
        << LocalAsFile << true << false << true << notAFolder;
    QTest::newRow(".local is a file, disabling: no file can be there")
        << LocalAsFile << false << true << true << QStringList{NoFolderWarning};
    QTest::newRow("file is a folder, enabling")
        << FileAsFolder << true << false << true << QStringList{notCreated("Is a directory")};
    // The one row here that expects failure when disabling: the folder at the file's name cannot
    // be removed as a file, and nothing is logged about it.
    QTest::newRow("file is a folder, disabling") << FileAsFolder << false << false << true << quiet;
    // The home is opened without following a link too, though only root can
    // put one there.
    QTest::newRow("home is a link, enabling") << HomeLink << true << false << true << refused(Home);
    QTest::newRow("home is a link, disabling")
        << HomeLink << false << true << true << withdrawn(Home);
    QTest::newRow("home is a file, enabling") << HomeAsFile << true << false << true << notAFolder;
    QTest::newRow("home is a file, disabling: no file can be there")
        << HomeAsFile << false << true << true << QStringList{NoFolderWarning};
}

void TestAutoTestPreload::never_follows_or_writes_through_a_planted_link()
{
    QFETCH(Plant, planted);
    QFETCH(bool, enable);
    QFETCH(bool, result);
    QFETCH(bool, plantedStays);
    QFETCH(QStringList, logLines);

    const QString path = plant(planted);
    const struct stat plantedBefore = entryInfo(path);
    // A mode of 0 means that plant() did not manage to set the entry up, and the row would prove
    // nothing.
    QVERIFY(plantedBefore.st_mode != 0);
    const QStringList victimBefore = victimSnapshot();
    LogRecorder log("devmode.system");

    AutoTestPreload preload;
    QCOMPARE(preload.setGranted(enable), result);
    QCOMPARE(log.lines(), logLines);
    QCOMPARE(victimSnapshot(), victimBefore);
    QVERIFY(!QFileInfo::exists(Victim + QStringLiteral("/new-file")));
    QVERIFY(!QFileInfo::exists(Victim + QStringLiteral("/pravix")));

    const struct stat after = entryInfo(path);
    if (plantedStays) {
        // The same inode and mode show that the entry was left in place and not removed and made
        // again.
        QCOMPARE(after.st_ino, plantedBefore.st_ino);
        QCOMPARE(after.st_mode, plantedBefore.st_mode);
    } else if (enable) {
        // A new file of its own took the planted entry's place.
        QVERIFY(S_ISREG(after.st_mode));
        // One link and another inode show that the name no longer shares its data with root's
        // file, as it did in the hard link rows.
        QCOMPARE(after.st_nlink, nlink_t(1));
        QVERIFY(after.st_ino != plantedBefore.st_ino);
        QCOMPARE(readFile(File), Content);
    } else {
        QCOMPARE(after.st_mode, mode_t(0));
    }
    // A link may stand there at the end just when a link was planted and had to stay. For
    // FolderLink both sides are true; for LocalAsFile the entry stays but is no link, so both are
    // false.
    QVERIFY(isLink(path) == (plantedStays && S_ISLNK(plantedBefore.st_mode)));
}

void TestAutoTestPreload::a_folder_the_user_does_not_own_is_never_written_to_data()
{
    QTest::addColumn<Plant>("planted");
    QTest::addColumn<bool>("enable");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("logLines");
    QTest::addColumn<QStringList>("entriesAfter");

    const QStringList granted{QStringLiteral("permission.local")};
    // Root's folders can be written into, as the owner's: only root and the
    // owner could change them, and the walk holds each by its descriptor. A
    // missing folder is made with the owner's ids, which root's 0700 folder
    // does not let in.
    QTest::newRow(".local is root's, enabling")
        << RootsLocal << true << false
        << QStringList{NoFolderWarning, notCreated("Permission denied")} << QStringList();
    QTest::newRow(".local is root's, disabling: no file can be there")
        << RootsLocal << false << true << QStringList{NoFolderWarning} << QStringList();
    QTest::newRow("pravix is root's, enabling: the file is replaced")
        << RootsFolderWithFile << true << true << QStringList() << granted;
    QTest::newRow("pravix is root's, disabling: the file goes")
        << RootsFolderWithFile << false << true << QStringList() << QStringList();
    QTest::newRow("an older version's folders, enabling")
        << OlderVersionsFolders << true << true << QStringList() << granted;
    QTest::newRow("an older version's folders, disabling")
        << OlderVersionsFolders << false << true << QStringList() << QStringList();
    // Another user's folder: nothing is written there.
    QTest::newRow("pravix is another user's, enabling")
        << NobodysFolder << true << false
        << QStringList{foreignWarning(Folder), notCreated("Operation not permitted")}
        << QStringList();
}

// A folder of root's in the path (an older version made the path as root,
// or the home's owner renamed one there) is written into through its
// descriptor, as the owner's own; another user's is never written to. No
// owner or mode changes.
void TestAutoTestPreload::a_folder_the_user_does_not_own_is_never_written_to()
{
    QFETCH(Plant, planted);
    QFETCH(bool, enable);
    QFETCH(bool, result);
    QFETCH(QStringList, logLines);
    QFETCH(QStringList, entriesAfter);

    const QString path = plant(planted);
    const struct stat before = entryInfo(path);
    const QByteArray fileBefore = readFile(File);
    LogRecorder log("devmode.system");

    AutoTestPreload preload;
    QCOMPARE(preload.setGranted(enable), result);
    QCOMPARE(log.lines(), logLines);
    const struct stat after = entryInfo(path);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             entriesAfter);
    if (!entriesAfter.isEmpty())
        QCOMPARE(readFile(File), enable && result ? Content : fileBefore);
}

void TestAutoTestPreload::a_failed_write_leaves_the_file_as_it_was_data()
{
    QTest::addColumn<WriteFailure>("failure");
    QTest::addColumn<bool>("fileBefore");
    QTest::addColumn<QString>("logLine");

    const QString full = notCreated("No space left on device");
    const QString tooLarge = notCreated("File too large");
    QTest::newRow("file system full, file granted before") << FileSystemFull << true << full;
    QTest::newRow("file system full, no file yet") << FileSystemFull << false << full;
    // The first write goes part of the way, the next one fails.
    QTest::newRow("file size limit, file granted before") << FileSizeLimit << true << tooLarge;
    QTest::newRow("file size limit, no file yet") << FileSizeLimit << false << tooLarge;
}

void TestAutoTestPreload::a_failed_write_leaves_the_file_as_it_was()
{
    QFETCH(WriteFailure, failure);
    QFETCH(bool, fileBefore);
    QFETCH(QString, logLine);

    makeUserFolders({Local, Share, Folder});
    QStringList entries;
    if (failure == FileSystemFull) {
        // The folder is a small file system of its own, the user's, filled up.
        QVERIFY(mount("devmode-full", QFile::encodeName(Folder).constData(), "tmpfs", 0,
                      "size=16k,mode=755") == 0);
        const struct stat home = entryInfo(Home);
        QVERIFY(chown(QFile::encodeName(Folder).constData(), home.st_uid, home.st_gid) == 0);
    }
    if (fileBefore) {
        writeFile(File, Content);
        entries << QStringLiteral("permission.local");
    }
    if (failure == FileSystemFull) {
        QFile filler(Folder + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        while (filler.write(QByteArray(4096, 'x')) > 0) {
        }
        entries.prepend(QStringLiteral("filler"));
    }
    const QByteArray before = readFile(File);
    LogRecorder log("devmode.system");

    bool result = true;
    AutoTestPreload preload;
    if (failure == FileSizeLimit) {
        rlimit limit = {};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &limit) == 0);
        const rlimit small = {10, limit.rlim_max};
        const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
        result = preload.setGranted(true);
        QVERIFY(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        QVERIFY(signal(SIGXFSZ, oldHandler) != SIG_ERR);
    } else {
        result = preload.setGranted(true);
    }
    QVERIFY(!result);
    QCOMPARE(log.lines(), QStringList{logLine});
    QCOMPARE(QFileInfo::exists(File), fileBefore);
    QCOMPARE(readFile(File), before);
    // No temporary file is left.
    QCOMPARE(folderEntries(), entries);
}

void TestAutoTestPreload::the_next_write_removes_temporary_files_left_behind_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<EntryKind>("kind");
    QTest::addColumn<bool>("removed");

    // The rows draw the border of what counts as a leftover: a dot, the file's name, another dot
    // and one to eight lowercase hex digits, and not a folder. 0123abcd has eight digits and goes;
    // 0123abcde has nine and stays.
    QTest::newRow("ours, eight digits") << ".permission.local.0123abcd" << PlainFile << true;
    QTest::newRow("ours, one digit") << ".permission.local.7" << PlainFile << true;
    QTest::newRow("ours, a link: the link goes, its target stays")
        << ".permission.local.89abcdef" << LinkToRootsFile << true;
    QTest::newRow("nine digits") << ".permission.local.0123abcde" << PlainFile << false;
    QTest::newRow("no digits") << ".permission.local." << PlainFile << false;
    QTest::newRow("capital digits") << ".permission.local.0123ABCD" << PlainFile << false;
    QTest::newRow("not hex") << ".permission.local.0123abcg" << PlainFile << false;
    QTest::newRow("no leading dot") << "permission.local.0123abcd" << PlainFile << false;
    QTest::newRow("another file's") << ".permission.locale.0123abcd" << PlainFile << false;
    QTest::newRow("ours, but a folder") << ".permission.local.0123abcd" << SubFolder << false;
}

void TestAutoTestPreload::the_next_write_removes_temporary_files_left_behind()
{
    QFETCH(QString, name);
    QFETCH(EntryKind, kind);
    QFETCH(bool, removed);

    makeUserFolders({Local, Share, Folder});
    const QString path = Folder + QLatin1Char('/') + name;
    switch (kind) {
    case PlainFile:
        // The beginning of Content, as a write cut off part way would leave it.
        writeFile(path, "env LD_PRELOAD=/usr/lib/lib");
        break;
    case LinkToRootsFile:
        QVERIFY(QFile::link(RootFile, path));
        break;
    case SubFolder:
        makeUserFolders({path});
        break;
    }
    const QStringList victimBefore = victimSnapshot();

    AutoTestPreload preload;
    QVERIFY(preload.setGranted(true));
    QCOMPARE(readFile(File), Content);
    // entryInfo() looks at the link itself, so this tells whether the link is gone even though its
    // target still exists.
    QCOMPARE(entryInfo(path).st_mode != 0, !removed);
    QCOMPARE(victimSnapshot(), victimBefore);
    QStringList entries{QStringLiteral("permission.local")};
    if (!removed)
        entries << name;
    entries.sort();
    QCOMPARE(folderEntries(), entries);
}

void TestAutoTestPreload::a_missing_home_is_made_for_its_user_data()
{
    QTest::addColumn<bool>("userKnown");

    QTest::newRow("defaultuser in the user database") << true;
    QTest::newRow("defaultuser unknown: the process's owner") << false;
}

void TestAutoTestPreload::a_missing_home_is_made_for_its_user()
{
    QFETCH(bool, userKnown);

    const uid_t owner = userKnown ? defaultUser() : 0;
    const gid_t group = userKnown ? defaultUserGroup() : 0;
    moveHomeAside();
    if (!userKnown) {
        m_passwd = readFile(QStringLiteral("/etc/passwd"));
        QByteArrayList lines = m_passwd.split('\n');
        lines.erase(
            std::remove_if(lines.begin(), lines.end(),
                           [](const QByteArray &line) { return line.startsWith("defaultuser:"); }),
            lines.end());
        writeFile(QStringLiteral("/etc/passwd"), lines.join('\n'));
        QCOMPARE(defaultUser(), uid_t(-1));
    }
    LogRecorder log("devmode.system");

    AutoTestPreload preload;
    QVERIFY(preload.setGranted(true));
    QCOMPARE(log.lines(), QStringList());
    for (const QString &path : {Home, Local, Share, Folder}) {
        const struct stat info = entryInfo(path);
        QVERIFY2(S_ISDIR(info.st_mode), qPrintable(path));
        QCOMPARE(info.st_uid, owner);
        QCOMPARE(info.st_gid, group);
    }
    QCOMPARE(readFile(File), Content);
    QCOMPARE(entryInfo(File).st_uid, uid_t(0));
}

void TestAutoTestPreload::no_folder_of_root_is_handed_over_in_a_race_data()
{
    // userFolders exist before the race starts; name is the entry below folder that the walk has
    // to make and the swappers exchange with roots.
    QTest::addColumn<QStringList>("userFolders");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");

    QTest::newRow("root's folder in the home, swapped with .local")
        << QStringList() << Home << QStringLiteral(".local");
    QTest::newRow("root's folder in .local, swapped with share")
        << QStringList{Local} << Local << QStringLiteral("share");
    QTest::newRow("root's folder in share, swapped with pravix")
        << QStringList{Local, Share} << Share << QStringLiteral("pravix");
}

// The home's owner swaps a root folder of the home with each folder the walk
// makes, between its making and its opening.
void TestAutoTestPreload::no_folder_of_root_is_handed_over_in_a_race()
{
    QFETCH(QStringList, userFolders);
    QFETCH(QString, folder);
    QFETCH(QString, name);

    makeUserFolders(userFolders);
    // QFile::copy() does not overwrite, so a copy left by an earlier run has to go first.
    QFile::remove(AttackerScript);
    QVERIFY(QFile::copy(QStringLiteral(PRELOAD_ATTACKER), AttackerScript));
    QVERIFY(chmod(QFile::encodeName(AttackerScript).constData(), 0644) == 0);
    const QString made = folder + QLatin1Char('/') + name;
    const QString rootsFolder = folder + QStringLiteral("/roots");
    // Swappers can be neither copied nor moved, hence the pointers. When a check fails and the
    // test returns, their destructors end the processes before cleanup() removes the folders.
    std::vector<std::unique_ptr<Swapper>> swappers;
    for (int i = 0; i < Swappers; ++i) {
        swappers.push_back(std::make_unique<Swapper>(folder, name, QStringLiteral("roots")));
        // Each script is stopped as soon as it reports ready, so nothing swaps while the first
        // trial is laid out.
        QVERIFY(swappers.back()->ready());
        QVERIFY(swappers.back()->pause());
    }
    LogRecorder log("devmode.system");

    AutoTestPreload preload;
    QStringList handedOver;
    int caught = 0;
    for (int trial = 0; trial < RaceTrials; ++trial) {
        // After a trial either name may hold root's folder, so both are removed and made anew.
        removeTree(made);
        removeTree(rootsFolder);
        QVERIFY(mkdir(QFile::encodeName(rootsFolder).constData(), 0700) == 0);
        writeFile(rootsFolder + QStringLiteral("/secret"), "root's own\n");
        QVERIFY(chmod(QFile::encodeName(rootsFolder + QStringLiteral("/secret")).constData(),
                      0600) == 0);
        // Opened while the swappers are stopped. Later the name may belong to another folder, but
        // the descriptor stays with this one.
        const Fd roots(
            open(QFile::encodeName(rootsFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        QVERIFY(roots.valid());

        for (const auto &swapper : swappers)
            swapper->resume();
        // The result is not checked, as either is right: it depends on whether a swap hit the
        // walk.
        preload.setGranted(true);
        for (const auto &swapper : swappers)
            QVERIFY(swapper->pause());

        const QString change = changeOfRootsFolder(roots.get());
        if (!change.isEmpty())
            handedOver << QStringLiteral("trial %1: %2").arg(trial).arg(change);
        if (!log.lines().filter(QStringLiteral("not owned by the owner of the home")).isEmpty())
            ++caught;
        // Keeps the warning of this trial from being counted again in the next one.
        log.clear();
    }
    // Caught: the walk met root's folder in its path and stopped there.
    qInfo("root's folder changed in %d of %d trials; swap caught in %d", int(handedOver.size()),
          RaceTrials, caught);
    // Changed folders fail the test. The number of swaps caught is just printed, as it depends on
    // timing; at 0 no walk is known to have met a swap.
    QCOMPARE(handedOver, QStringList());
}

// Runs with a QCoreApplication, so no display is needed. The include after it is required because
// the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestAutoTestPreload)
#include "tst_autotestpreload.moc"
