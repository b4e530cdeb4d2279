// The settings file, on the simulated device's own /var/lib.
#include "settings/settings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// QSettings paths opened by name in the tests: File is the store's own file, Fallback the
// organisation file one level up. Settings reads a key from Fallback when File has no entry for
// it, so a test that must know what was really written opens File directly and bypasses that
// fallback.
const QString File = QStringLiteral("/var/lib/vestrand/vestrand.conf");
const QString Fallback = QStringLiteral("/var/lib/vestrand.conf");
} // namespace

// Each test plants a state on the real paths with root's tools (chown, mount, ln), runs Settings
// against it, and then checks the return value, the warnings and the file on disk. Qt Test calls
// init() before and cleanup() after every data row, so a row starts with the folder owned by root,
// mode 0755, and no settings file, lock or organisation file. The test needs root and a device
// whose /var/lib may be altered. A slot ending in _data supplies the rows for the slot of the same
// name.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void names_every_key_data();
    void names_every_key();
    void reads_nothing_without_a_file();
    void writes_booleans_that_read_back_in_a_new_object();
    void ignores_unknown_keys();
    void falls_back_to_the_organisation_file();
    void objects_share_the_file();
    void warns_when_a_write_fails();
    void a_failed_write_leaves_the_file_as_it_was_data();
    void a_failed_write_leaves_the_file_as_it_was();
    void a_failed_write_takes_nothing_from_the_organisation_file();
    void a_write_cut_short_by_a_size_limit_is_not_stored();
    void reads_only_what_root_alone_can_change_data();
    void reads_only_what_root_alone_can_change();
    void writes_only_into_a_regular_file_of_root_data();
    void writes_only_into_a_regular_file_of_root();
    void writes_the_file_with_mode_0644_at_most_data();
    void writes_the_file_with_mode_0644_at_most();
    void waits_for_the_lock_a_bounded_time_data();
    void waits_for_the_lock_a_bounded_time();
    void claims_the_folder_for_one_process_data();
    void claims_the_folder_for_one_process();
};

namespace {
constexpr uid_t Nobody = 65534;

// QProcess::execute() waits for the command and returns a negative number if it could not start or
// crashed, so those cases are false too. In a command joined with ";" only the last part decides
// the result; parts joined with "&&" all count.
bool shell(const QString &command)
{
    return QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}) == 0;
}

// The mode is set with chmod after the file is closed, because the mode a file gets on creation
// depends on the umask. The group becomes 0 whatever the owner.
bool writeFile(const QString &path, const QByteArray &content, mode_t mode, uid_t owner = 0)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(content) < 0)
        return false;
    out.close();
    const QByteArray name = QFile::encodeName(path);
    return chmod(name.constData(), mode) == 0 && chown(name.constData(), owner, 0) == 0;
}

// A missing or unreadable file gives an empty array, the same as an empty file, so a caller that
// must tell them apart has to check for the file first.
QByteArray readFile(const QString &path)
{
    QFile in(path);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// Runs `body` in a child process, optionally with flock(2) failing with
// `flockErrno` (a seccomp filter); its exit status: 1 for true, 0 for false.
int inChild(const std::function<bool()> &body, int flockErrno = 0)
{
    // The fork keeps what cannot be undone, the seccomp filter and any claim the body takes, out
    // of the test process. The child leaves through _exit(), so the exit handlers and buffered
    // output inherited from the parent do not run a second time.
    const pid_t child = fork();
    if (child == 0) {
        if (flockErrno) {
            // The filter loads the system call number and compares it with flock. On a match it
            // goes on to the next statement, which returns the errno in the low 16 bits of the
            // verdict; otherwise it skips one statement and reaches the one that allows the call.
            sock_filter code[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (flockErrno & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program = {sizeof(code) / sizeof(code[0]), code};
            // The kernel accepts a filter from a process that has given up gaining privileges or
            // that has CAP_SYS_ADMIN. Exit status 2 marks a failed setup, so it is mistaken for
            // neither answer of the body.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                _exit(2);
        }
        _exit(body() ? 1 : 0);
    }
    int status = 0;
    // -1 stands for no answer at all: the fork or the wait failed, or a signal ended the child. It
    // equals neither 0 nor 1, so a comparison with an expected answer fails.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
} // namespace

void TestSettings::init()
{
    // The -r matters because some rows plant a directory at these paths. rm removes a symbolic
    // link itself and leaves its target alone.
    shell(
        QStringLiteral("rm -rf /var/lib/vestrand/vestrand.conf /var/lib/vestrand/vestrand.conf.lock"
                       " /var/lib/vestrand.conf /run/victim"));
    QVERIFY(QDir().mkpath(QStringLiteral("/var/lib/vestrand")));
    // Set explicitly, since mkpath() succeeds on an existing folder without touching it, and
    // earlier rows give the folder another owner, group or mode.
    QVERIFY(chmod("/var/lib/vestrand", 0755) == 0 && chown("/var/lib/vestrand", 0, 0) == 0);
}

// A test that failed half-way leaves no obstruction to the next.
void TestSettings::cleanup()
{
    // "! mountpoint || umount" unmounts only what is mounted and otherwise succeeds. The mounts
    // have to go before the folder below is removed or renamed, because a mount point can be
    // neither.
    shell(QStringLiteral("! mountpoint -q /var/lib/vestrand || umount /var/lib/vestrand"));
    shell(QStringLiteral("! mountpoint -q /var/lib || umount /var/lib"));
    shell("! mountpoint -q " + File + " || umount " + File);
    shell(QStringLiteral("[ ! -L /var/lib/vestrand ] || rm /var/lib/vestrand"));
    // The saved folder exists only if a test moved the real one aside. Whatever took its place is
    // removed first, as the rename does not replace an existing entry.
    if (QDir(QStringLiteral("/var/lib/vestrand.saved")).exists()) {
        shell(QStringLiteral("rm -rf /var/lib/vestrand"));
        QDir().rename(QStringLiteral("/var/lib/vestrand.saved"),
                      QStringLiteral("/var/lib/vestrand"));
    }
}

void TestSettings::names_every_key_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("name");
    // The position in this list is the number of the key, so the order must match Settings::Key:
    // "developermode/enabled" is 0 and "changing/serviceBlocked" is 12. The two rows after the
    // loop use the numbers just outside, 13 and -1, and expect an empty name.
    const QStringList names{"developermode/enabled",
                            "developermode/remoteConnectionEnabled",
                            "developermode/validationEnabled",
                            "developermode/silentInstallationEnabled",
                            "developermode/homeDebugEnabled",
                            "developermode/serviceBlocked",
                            "internal/initialized",
                            "internal/usbDevMode",
                            "internal/usbDevModeConfig",
                            "developermode/uiAutoTestsEnabled",
                            "changing/remoteConnectionEnabled",
                            "changing/uiAutoTestsEnabled",
                            "changing/serviceBlocked"};
    for (int key = 0; key < names.size(); ++key)
        QTest::newRow(qPrintable(names[key])) << key << names[key];
    QTest::newRow("past the table") << 13 << QString();
    QTest::newRow("negative") << -1 << QString();
}

void TestSettings::names_every_key()
{
    QFETCH(int, key);
    QFETCH(QString, name);
    QCOMPARE(Settings::keyName(Settings::Key(key)), name);
}

void TestSettings::reads_nothing_without_a_file()
{
    Settings settings;
    for (int key = 0; key <= 12; ++key)
        QVERIFY(!settings.get(Settings::Key(key)).isValid());
    // Reading must not create the file as a side effect.
    QVERIFY(!QFile::exists(File));
}

void TestSettings::writes_booleans_that_read_back_in_a_new_object()
{
    // Each temporary Settings is gone at the end of its statement, so the reader below is a
    // different object from both writers.
    QVERIFY(Settings().set(Settings::EnabledKey, true));
    QVERIFY(Settings().set(Settings::UsbDevModeKey, false));

    Settings reader;
    QCOMPARE(reader.get(Settings::EnabledKey).toBool(), true);
    // An absent key would also give false from toBool(); isValid() shows that a stored false was
    // read.
    QVERIFY(reader.get(Settings::UsbDevModeKey).isValid());
    QCOMPARE(reader.get(Settings::UsbDevModeKey).toBool(), false);

    // Opened without Settings, to pin the text in the file: the words true and false under these
    // key names.
    QSettings file(File, QSettings::IniFormat);
    QCOMPARE(file.value("developermode/enabled").toString(), QStringLiteral("true"));
    QCOMPARE(file.value("internal/usbDevMode").toString(), QStringLiteral("false"));
}

void TestSettings::ignores_unknown_keys()
{
    Settings settings;
    // 13 is one past the last key. The write must be refused before anything reaches the disk, so
    // no file may appear.
    QVERIFY(!settings.set(Settings::Key(13), true));
    QVERIFY(!QFile::exists(File));
    QVERIFY(!settings.get(Settings::Key(13)).isValid());
}

void TestSettings::falls_back_to_the_organisation_file()
{
    {
        // The inner block ends before Settings is used: the destructor of QSettings writes the
        // pending values out. Afterwards validationEnabled exists only in the organisation file
        // and reads as true, while enabled is in both and the store's own false wins.
        QSettings fallback(Fallback, QSettings::IniFormat);
        fallback.setValue("developermode/validationEnabled", true);
        fallback.setValue("developermode/enabled", true);
    }
    Settings settings;
    settings.set(Settings::EnabledKey, false);
    QCOMPARE(settings.get(Settings::ValidationEnabledKey).toBool(), true);
    QCOMPARE(settings.get(Settings::EnabledKey).toBool(), false);
}

void TestSettings::objects_share_the_file()
{
    Settings first;
    Settings second;
    // Both objects stay alive throughout, so a value kept privately by either one would show up
    // here as a stale read. The second half repeats the check in the other direction.
    first.set(Settings::HomeDebugEnabledKey, true);
    QCOMPARE(second.get(Settings::HomeDebugEnabledKey).toBool(), true);
    second.set(Settings::HomeDebugEnabledKey, false);
    QCOMPARE(first.get(Settings::HomeDebugEnabledKey).toBool(), false);
}

void TestSettings::warns_when_a_write_fails()
{
    // A file where the settings folder should be: nothing can be written.
    QDir().rename(QStringLiteral("/var/lib/vestrand"), QStringLiteral("/var/lib/vestrand.saved"));
    QFile blocker(QStringLiteral("/var/lib/vestrand"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    // ignoreMessage() is an expectation as well as a filter: the test fails if the message does
    // not come. It must be called before the code that warns.
    QTest::ignoreMessage(QtWarningMsg,
                         "Not writing settings: \"/var/lib/vestrand\" is a regular file");
    QTest::ignoreMessage(QtWarningMsg, "Failed to write setting \"developermode/enabled\"");
    QVERIFY(!Settings().set(Settings::EnabledKey, true));
    // Nothing of root's own folder to read: no value of the store's.
    QTest::ignoreMessage(QtWarningMsg,
                         "Not reading settings: \"/var/lib/vestrand\" is a regular file");
    // The Untrusted type tells a refused read from a key that merely has no value, which would
    // give an invalid QVariant.
    QVERIFY(Settings().get(Settings::EnabledKey).canConvert<Settings::Untrusted>());
}

void TestSettings::a_failed_write_leaves_the_file_as_it_was_data()
{
    QTest::addColumn<QString>("obstruct");

    // Bound onto itself, the folder becomes a mount of its own, so the read-only remount affects
    // this folder and not the file system around it.
    QTest::newRow("folder read-only") << "mount --bind /var/lib/vestrand /var/lib/vestrand &&"
                                         " mount -o remount,bind,ro /var/lib/vestrand";
    // The settings are copied into a 64 KiB tmpfs mounted over the folder, and dd then writes
    // until no space is left. dd ends with an error at that point, hence the "true" that keeps the
    // whole command successful.
    QTest::newRow("folder full")
        << "cp -a /var/lib/vestrand /run/vestrand.saved &&"
           " mount -t tmpfs -o size=64k settings-full /var/lib/vestrand &&"
           " cp -a /run/vestrand.saved/. /var/lib/vestrand/ && rm -r /run/vestrand.saved &&"
           " { dd if=/dev/zero of=/var/lib/vestrand/filler bs=4k 2>/dev/null; true; }";
}

// Also for the writes that come after: QSettings would keep the failed change
// in memory and write it with the next one.
void TestSettings::a_failed_write_leaves_the_file_as_it_was()
{
    QFETCH(QString, obstruct);

    // The rollback must not take the organisation file's value for its own.
    QVERIFY(writeFile(Fallback, "[developermode]\nhomeDebugEnabled=true\n", 0644));
    QVERIFY(Settings().set(Settings::EnabledKey, true));
    QVERIFY(Settings().set(Settings::ValidationEnabledKey, false));
    QVERIFY(shell(obstruct));

    QTest::ignoreMessage(QtWarningMsg,
                         "Failed to write setting \"developermode/validationEnabled\"");
    QVERIFY(!Settings().set(Settings::ValidationEnabledKey, true));
    QTest::ignoreMessage(QtWarningMsg,
                         "Failed to write setting \"developermode/homeDebugEnabled\"");
    QVERIFY(!Settings().set(Settings::HomeDebugEnabledKey, true));
    QCOMPARE(Settings().get(Settings::ValidationEnabledKey).toBool(), false);
    // Asked of the file itself: Settings would answer true here from the organisation file, which
    // hides whether the failed write left an entry.
    QVERIFY(!QSettings(File, QSettings::IniFormat).contains("developermode/homeDebugEnabled"));

    QVERIFY(shell(QStringLiteral("umount /var/lib/vestrand")));
    QVERIFY(Settings().set(Settings::SilentInstallationEnabledKey, true));
    QSettings file(File, QSettings::IniFormat);
    // The full list of keys is compared, so a homeDebugEnabled left over from the failed write, or
    // taken from the organisation file, would show. validationEnabled must still be the false
    // stored before the obstruction.
    QCOMPARE(file.allKeys(),
             (QStringList{"developermode/enabled", "developermode/silentInstallationEnabled",
                          "developermode/validationEnabled"}));
    QCOMPARE(file.value("developermode/validationEnabled").toString(), QStringLiteral("false"));
}

// The lock is taken but the file cannot be replaced: it is a mount point.
// The value put back must be the file's own absence, not the organisation
// file's entry, or the next write would store that.
void TestSettings::a_failed_write_takes_nothing_from_the_organisation_file()
{
    QVERIFY(writeFile(Fallback, "[developermode]\nhomeDebugEnabled=true\n", 0644));
    QVERIFY(Settings().set(Settings::EnabledKey, true));
    // Renaming a new file over a mount point fails, while the folder around it stays writable, so
    // the failure comes at the replacement and not at the lock.
    QVERIFY(shell("cp " + File + " /run/held.conf && mount --bind /run/held.conf " + File));
    QTest::ignoreMessage(QtWarningMsg,
                         "Failed to write setting \"developermode/homeDebugEnabled\"");
    const bool stored = Settings().set(Settings::HomeDebugEnabledKey, false);
    // Unmounted before the result is checked, because a failing QVERIFY returns from the test at
    // once and would leave /run/held.conf behind.
    QVERIFY(shell("umount " + File + " && rm /run/held.conf"));
    QVERIFY(!stored);

    QVERIFY(Settings().set(Settings::SilentInstallationEnabledKey, true));
    QSettings file(File, QSettings::IniFormat);
    QCOMPARE(file.allKeys(),
             (QStringList{"developermode/enabled", "developermode/silentInstallationEnabled"}));
}

// A process whose files may grow to 1,024 bytes only: QSettings writes the
// file cut at that size and reports no error. The write must count as failed.
void TestSettings::a_write_cut_short_by_a_size_limit_is_not_stored()
{
    // With 1,500 bytes of padding the rewritten file must pass the limit of 1,024. The parent
    // writes the original, so the limit does not apply to it.
    const QByteArray padding(1500, 'x');
    QVERIFY(writeFile(
        File, "[developermode]\nvalidationEnabled=true\n[padding]\nvalue=" + padding + "\n", 0644));
    const pid_t child = fork();
    if (child == 0) {
        const struct rlimit limit = {1024, 1024};
        // Without ignoring SIGXFSZ the first write past the limit would kill the child; ignored,
        // the write fails with an error instead. The limit is set in the child because the test
        // process must go on writing files.
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(2);
        _exit(Settings().set(Settings::EnabledKey, true) ? 1 : 0);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    // 0: the write was reported as failed.
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestSettings::reads_only_what_root_alone_can_change_data()
{
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QString>("warning");

    // The double backslash leaves \n for the shell's printf to turn into a line break. The text
    // ends in "> ", so each row appends the path to write to. A row with an empty warning expects
    // the value to be read.
    const QString entry = QStringLiteral("printf '[developermode]\\nenabled=true\\n' > ");
    const QString file = QStringLiteral("\"/var/lib/vestrand/vestrand.conf\" is ");
    QTest::newRow("root's file, 0644") << entry + File + "; chmod 0644 " + File << QString();
    QTest::newRow("root's file, 0600") << entry + File + "; chmod 0600 " + File << QString();
    // The target is a file of root with nothing else wrong, so the link alone is the reason for
    // refusing.
    QTest::newRow("a link to root's file")
        << entry + "/run/victim; ln -s /run/victim " + File << file + "a symbolic link";
    QTest::newRow("another user's file")
        << entry + File + "; chown nobody " + File << file + "owned by user 65534";
    QTest::newRow("world-writable") << entry + File + "; chmod 0666 " + File
                                    << file + "writable by others than root (mode 0666)";
    // Only uid 0 or gid 0 can write it.
    QTest::newRow("root's file, 0664, group root")
        << entry + File + "; chmod 0664 " + File << QString();
    QTest::newRow("root's folder, 0775, group root")
        << entry + File + "; chmod 0775 /var/lib/vestrand" << QString();
    // Group writing is judged together with the group: 0664 with gid 0 is accepted above, and the
    // same 0664 with gid 100 is refused here.
    QTest::newRow("group-writable, group of users")
        << entry + File + "; chmod 0664 " + File + "; chgrp 100 " + File
        << file + "writable by others than root (mode 0664)";
    QTest::newRow("folder group-writable, group of users")
        << entry + File + "; chmod 0775 /var/lib/vestrand; chgrp 100 /var/lib/vestrand"
        << "\"/var/lib/vestrand\" is writable by others than root (mode 0775)";
    QTest::newRow("a directory") << "mkdir " + File << file + "a directory";
    // Opening a pipe for reading normally blocks until a writer comes, and here none does, so a
    // reader that opened it before looking at its type could hang.
    QTest::newRow("a pipe") << "mkfifo " + File << file + "a special file";
    QTest::newRow("folder of another user") << entry + File + "; chown nobody /var/lib/vestrand"
                                            << "\"/var/lib/vestrand\" is owned by user 65534";
    QTest::newRow("folder writable by all")
        << entry + File + "; chmod 1777 /var/lib/vestrand"
        << "\"/var/lib/vestrand\" is writable by others than root (mode 1777)";
    // Here the store's own file does not exist and its folder is in order, so the refusal rests on
    // the organisation file alone.
    QTest::newRow("organisation file writable by all")
        << "printf '[developermode]\\nenabled=true\\n' > " + Fallback + "; chmod 0666 " + Fallback
        << "\"/var/lib/vestrand.conf\" is writable by others than root (mode 0666)";
}

// A file that someone else could have written reads as no value of the
// store's own, for every key, with one warning that says what was found.
void TestSettings::reads_only_what_root_alone_can_change()
{
    QFETCH(QString, plant);
    QFETCH(QString, warning);

    QVERIFY(shell(plant));
    if (warning.isEmpty()) {
        QCOMPARE(Settings().get(Settings::EnabledKey).toString(), QStringLiteral("true"));
        return;
    }
    QTest::ignoreMessage(QtWarningMsg, qPrintable("Not reading settings: " + warning));
    for (int key = 0; key <= 9; ++key) {
        const QVariant value = Settings().get(Settings::Key(key));
        QVERIFY(value.canConvert<Settings::Untrusted>());
        // A caller that only asks toBool() gets false, although the planted file says
        // enabled=true.
        QCOMPARE(value.toBool(), false);
    }
}

void TestSettings::writes_only_into_a_regular_file_of_root_data()
{
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<bool>("written");

    // The warnings follow the outcome: "Replacing ... was" when the entry is swapped for a new
    // file and the write succeeds, "Not writing ... is" when it is refused. An empty directory is
    // replaced, one with entries is not.
    const QString file = QStringLiteral("\"/var/lib/vestrand/vestrand.conf\" ");
    QTest::newRow("a link to a file elsewhere")
        << "printf secret > /run/victim; chmod 0600 /run/victim; ln -s /run/victim " + File
        << "Replacing settings file: " + file + "was a symbolic link" << true;
    QTest::newRow("a link to nowhere")
        << "ln -s /run/victim " + File << "Replacing settings file: " + file + "was a symbolic link"
        << true;
    QTest::newRow("another user's world-writable file")
        << "printf '[developermode]\\nenabled=true\\n' > " + File + "; chmod 0666 " + File +
               "; chown nobody " + File
        << "Replacing settings file: " + file + "was owned by user 65534" << true;
    QTest::newRow("an empty directory")
        << "mkdir " + File << "Replacing settings file: " + file + "was a directory" << true;
    QTest::newRow("a pipe") << "mkfifo " + File
                            << "Replacing settings file: " + file + "was a special file" << true;
    QTest::newRow("a directory with entries")
        << "mkdir " + File + "; touch " + File + "/entry"
        << "Not writing settings: " + file + "is a directory that is not empty" << false;
    QTest::newRow("a folder of another user")
        << QStringLiteral("chown nobody /var/lib/vestrand")
        << "Not writing settings: \"/var/lib/vestrand\" is owned by user 65534" << false;
    QTest::newRow("a link in the folder's place")
        << QStringLiteral("mv /var/lib/vestrand /var/lib/vestrand.saved; mkdir /run/victim;"
                          " ln -s /run/victim /var/lib/vestrand")
        << "Not writing settings: \"/var/lib/vestrand\" is a symbolic link" << false;
}

// Nothing is written through a link, and nothing of a stranger's file is kept.
void TestSettings::writes_only_into_a_regular_file_of_root()
{
    QFETCH(QString, plant);
    QFETCH(QString, warning);
    QFETCH(bool, written);

    QVERIFY(shell(plant));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    if (!written)
        QTest::ignoreMessage(QtWarningMsg,
                             "Failed to write setting \"developermode/validationEnabled\"");
    QCOMPARE(Settings().set(Settings::ValidationEnabledKey, true), written);

    // The entry behind a link is as it was.
    QFileInfo victim(QStringLiteral("/run/victim"));
    // A file must still hold "secret", and a directory must still be empty. For the link to
    // nowhere the target must not exist: a write through the link would have created a regular
    // file there, and the first comparison would fail.
    if (victim.isFile())
        QCOMPARE(readFile(victim.filePath()), QByteArray("secret"));
    else if (victim.isDir())
        QCOMPARE(QDir(victim.filePath()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList());
    else
        QVERIFY(!victim.exists() && !victim.isSymLink());
    shell(QStringLiteral("[ ! -L /var/lib/vestrand ] || { rm /var/lib/vestrand;"
                         " mv /var/lib/vestrand.saved /var/lib/vestrand; }"));
    if (!written)
        return;
    struct stat info = {};
    // lstat() does not follow links, so a link still in place of the file would be seen as one and
    // fail the next check.
    QCOMPARE(lstat(QFile::encodeName(File).constData(), &info), 0);
    QVERIFY(S_ISREG(info.st_mode));
    QCOMPARE(info.st_uid, 0u);
    QCOMPARE(info.st_mode & 07777, mode_t(0644));
    // Only the new key may be present; the enabled=true planted in the other user's file must not
    // be carried over.
    QCOMPARE(QSettings(File, QSettings::IniFormat).allKeys(),
             QStringList{"developermode/validationEnabled"});
}

void TestSettings::writes_the_file_with_mode_0644_at_most_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");

    // -1 means no file beforehand. For the rest the result is the old mode masked with 0644: 0755
    // gives 0644, 0640 stays 0640, 0664 gives 0644. Bits are taken away and none are added.
    QTest::newRow("new file") << -1 << 0644;
    QTest::newRow("0600 stays") << 0600 << 0600;
    QTest::newRow("0755 loses execution") << 0755 << 0644;
    QTest::newRow("0640 stays") << 0640 << 0640;
    // Only root and root's group could write it: kept, and tightened.
    QTest::newRow("0664 of root's group loses group writing") << 0664 << 0644;
}

// Also under a process umask that takes nothing away.
void TestSettings::writes_the_file_with_mode_0644_at_most()
{
    QFETCH(int, before);
    QFETCH(int, after);

    if (before >= 0)
        QVERIFY(writeFile(File, "[internal]\ninitialized=true\n", mode_t(before)));
    // The umask belongs to the whole process, so it is put back before the QVERIFY, which may
    // return early. With 0 in force, a 0644 result has to come from the store itself.
    const mode_t umaskBefore = umask(0);
    const bool stored = Settings().set(Settings::EnabledKey, true);
    umask(umaskBefore);
    QVERIFY(stored);
    struct stat info = {};
    QCOMPARE(stat(QFile::encodeName(File).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 07777), after);
    // Tightening the mode must not cost the old content: the entry planted before the write is
    // still there, and a new file has none.
    QCOMPARE(QSettings(File, QSettings::IniFormat).value("internal/initialized").toString(),
             before >= 0 ? QStringLiteral("true") : QString());
}

void TestSettings::waits_for_the_lock_a_bounded_time_data()
{
    QTest::addColumn<QString>("plant");
    QTest::addColumn<bool>("hold");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<bool>("written");
    QTest::addColumn<int>("maxMs");

    const QString lock = File + ".lock";
    // The limit of 500 ms shows that an entry which can never become a lock is refused at once
    // rather than after the 2000 ms wait. The held lock gets 4000 ms, which leaves room for that
    // wait.
    QTest::newRow("a directory at the lock")
        << "mkdir " + lock + "; touch " + lock + "/entry" << false
        << "Not writing settings: \"" + lock + "\" is a directory" << false << 500;
    // /dev/zero has no end, so code that followed the link and read the lock's content to its end
    // would never finish.
    QTest::newRow("a link at the lock")
        << "ln -s /dev/zero " + lock << false
        << "Not writing settings: \"" + lock + "\" is a symbolic link" << false << 500;
    QTest::newRow("held by a live process")
        << QString() << true
        << "Not writing settings: \"" + lock + "\" is held for longer than 2000 ms" << false
        << 4000;
    QTest::newRow("an empty leftover") << "touch " + lock << false << QString() << true << 500;
}

// QSettings would wait for its lock for ever, with the main loop blocked.
void TestSettings::waits_for_the_lock_a_bounded_time()
{
    QFETCH(QString, plant);
    QFETCH(bool, hold);
    QFETCH(QString, warning);
    QFETCH(bool, written);
    QFETCH(int, maxMs);

    if (!plant.isEmpty())
        QVERIFY(shell(plant));
    // Held by this very process, whose pid QLockFile finds alive.
    QLockFile held(File + ".lock");
    if (hold)
        QVERIFY(held.tryLock());
    if (!warning.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        QTest::ignoreMessage(QtWarningMsg, "Failed to write setting \"developermode/enabled\"");
    }
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(Settings().set(Settings::EnabledKey, true), written);
    QVERIFY2(clock.elapsed() < maxMs, qPrintable(QString::number(clock.elapsed())));
    if (hold)
        held.unlock();
    // Removes the planted directory with its entry as well as a plain lock file.
    shell(QStringLiteral("rm -rf ") + File + ".lock");
}

void TestSettings::claims_the_folder_for_one_process_data()
{
    // In the claimed column 1 means the process may go on and 0 that another one holds the folder.
    // The other results of inChild(), -1 and 2, match neither.
    QTest::addColumn<QString>("obstruct");
    QTest::addColumn<int>("flockErrno");
    QTest::addColumn<bool>("held");
    QTest::addColumn<int>("claimed");
    QTest::addColumn<int>("errnoBefore");

    QTest::newRow("free folder") << QString() << 0 << false << 1 << 0;
    // A lock taken is the answer, whatever an earlier call left in errno
    // (making the missing folder leaves it as it was).
    QTest::newRow("first start, EWOULDBLOCK left in errno")
        << QStringLiteral("rm -rf /var/lib/vestrand") << 0 << false << 1 << int(EWOULDBLOCK);
    QTest::newRow("held by another process") << QString() << 0 << true << 0 << 0;
    // Nothing can be stored, so there is nothing to guard; the daemon serves
    // and refuses what it cannot store.
    QTest::newRow("no folder on a read-only /var/lib")
        << QStringLiteral("rm -rf /var/lib/vestrand && mount --bind /var/lib /var/lib &&"
                          " mount -o remount,bind,ro /var/lib")
        << 0 << false << 1 << 0;
    QTest::newRow("read-only folder")
        << QStringLiteral("mount --bind /var/lib/vestrand /var/lib/vestrand &&"
                          " mount -o remount,bind,ro /var/lib/vestrand")
        << 0 << false << 1 << 0;
    // A lock that the file system cannot give is no other daemon's.
    QTest::newRow("no locks on the file system") << QString() << int(ENOLCK) << false << 1 << 0;
    QTest::newRow("locking interrupted") << QString() << int(EINTR) << false << 1 << 0;
}

void TestSettings::claims_the_folder_for_one_process()
{
    QFETCH(QString, obstruct);
    QFETCH(int, flockErrno);
    QFETCH(bool, held);
    QFETCH(int, claimed);
    QFETCH(int, errnoBefore);

    if (!obstruct.isEmpty())
        QVERIFY(shell(obstruct));
    int fd = -1;
    if (held) {
        // An flock() lock belongs to the open file description, so a descriptor the child opens
        // for itself conflicts with this one, although the child is a fork of the holder.
        fd = open("/var/lib/vestrand", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0);
    }
    // Run in a child so that a claim it takes ends with that process and the next row finds the
    // folder free. errno is set inside the child, directly before the call it is meant to mislead.
    const int result = inChild(
        [errnoBefore] {
            errno = errnoBefore;
            return Settings::claimForProcess();
        },
        flockErrno);
    // Closed only after the child has ended, so the lock was held during the whole attempt.
    if (fd >= 0)
        close(fd);
    shell(QStringLiteral("! mountpoint -q /var/lib || umount /var/lib"));
    QCOMPARE(result, claimed);
}

// No display is needed, as this main creates only a core application. The class is declared in a
// .cpp file, so its moc output has to be included at the end.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
