// The facade's own checks: caller privilege from /proc and the device lock.
#include "logrecorder.h"
#include "mockpeer.h"
#include "system/system.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>

namespace {
// A process that sleeps with the given setpriv credentials.
class SleepingProcess
{
public:
    // Everything after "--" is the command, so sleep and its 30 seconds are not read as further
    // setpriv options. The constructor returns once the process runs under its final credentials
    // or the wait below has run out.
    explicit SleepingProcess(const QStringList &credentials)
    {
        m_process.start(QStringLiteral("setpriv"),
                        credentials + QStringList{QStringLiteral("--"), QStringLiteral("sleep"),
                                                  QStringLiteral("30")});
        m_process.waitForStarted();
        // setpriv execs sleep in place: wait until the credentials are applied.
        const QByteArray proc = "/proc/" + QByteArray::number(pid()) + "/exe";
        // Until the exec, the exe link names another program and the process may still have the
        // test's own user and group. Matching the suffix "/sleep" works in whichever directory the
        // binary lies. 500 rounds of 5 ms bound the wait to about 2.5 seconds of sleeping.
        for (int i = 0; i < 500; ++i) {
            if (QFile::symLinkTarget(QString::fromLatin1(proc)).endsWith(QLatin1String("/sleep")))
                break;
            QThread::msleep(5);
        }
    }
    // The process must outlive every look at its /proc entry, so keep the object in scope until
    // the check is done. Waiting after the kill reaps the child before QProcess is destroyed.
    ~SleepingProcess()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    // Gives 0 when no process is running, which a test can check before it trusts a verdict on the
    // pid.
    uint pid() const { return uint(m_process.processId()); }

private:
    QProcess m_process;
};
} // namespace

// Qt Test runs the slots in the order of their declaration, and each test builds its own System.
// The privilege tests start real processes under chosen credentials, and two of them change the
// accounts of the machine they run on: one adds a user, one rewrites /etc/group. The lock tests
// replace the device lock by a mock that has to be started before System is asked anything.
class TestSystem : public QObject
{
    Q_OBJECT

private slots:
    void judges_privilege_by_the_owner_and_group_of_the_process_data();
    void judges_privilege_by_the_owner_and_group_of_the_process();
    void refuses_pids_without_a_process();
    void reads_large_group_entries();
    void reads_the_device_lock_state_data();
    void reads_the_device_lock_state();
    void announces_each_unlock();
    void queues_the_move_outcome_by_the_name_its_signal_gives();
};

// Either the user or the primary group is enough for privilege. The rows vary one of them at a
// time, with nobody and nogroup as the neutral values.
void TestSystem::judges_privilege_by_the_owner_and_group_of_the_process_data()
{
    QTest::addColumn<QStringList>("credentials");
    QTest::addColumn<bool>("privileged");

    // Only the user is switched here; the group stays the one the test itself runs with.
    QTest::newRow("root") << QStringList{QStringLiteral("--reuid=root")} << true;
    QTest::newRow("root with another group")
        << QStringList{QStringLiteral("--reuid=root"), QStringLiteral("--regid=nogroup"),
                       QStringLiteral("--clear-groups")}
        << true;
    QTest::newRow("mdm user") << QStringList{QStringLiteral("--reuid=marlune-mdm"),
                                             QStringLiteral("--regid=nogroup"),
                                             QStringLiteral("--clear-groups")}
                              << true;
    // The counterpart of the rows above: the user has no privilege, so the verdict has to come
    // from the group.
    QTest::newRow("privileged group")
        << QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=privileged"),
                       QStringLiteral("--clear-groups")}
        << true;
    QTest::newRow("nobody") << QStringList{QStringLiteral("--reuid=nobody"),
                                           QStringLiteral("--regid=nogroup"),
                                           QStringLiteral("--clear-groups")}
                            << false;
    // A /proc entry is owned by the effective user and group, here nobody and nogroup.
    // Supplementary groups do not show in that ownership and must not count.
    QTest::newRow("privileged only as a supplementary group")
        << QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                       QStringLiteral("--groups=privileged")}
        << false;
}

void TestSystem::judges_privilege_by_the_owner_and_group_of_the_process()
{
    QFETCH(QStringList, credentials);
    QFETCH(bool, privileged);

    SleepingProcess process(credentials);
    // A failed start gives pid 0, which is refused anyway, so without this check the rows that
    // expect false would pass without testing anything.
    QVERIFY(process.pid() > 0);
    System system;
    QCOMPARE(system.isPrivilegedProcess(process.pid()), privileged);
}

void TestSystem::refuses_pids_without_a_process()
{
    System system;
    // 0 is also what QProcess reports when it has no running process.
    QVERIFY(!system.isPrivilegedProcess(0));

    QProcess ended;
    ended.start(QStringLiteral("true"), QStringList());
    QVERIFY(ended.waitForFinished());
    QVERIFY(!system.isPrivilegedProcess(uint(ended.processId())));

    // A user whose name differs from "root" only in case is someone else.
    QProcess useradd;
    // waitForFinished() tells that useradd ended, not that it succeeded, so a "Root" that already
    // exists does not stop the test at that check.
    useradd.start(
        QStringLiteral("useradd"),
        {QStringLiteral("--system"), QStringLiteral("--no-create-home"), QStringLiteral("Root")});
    QVERIFY(useradd.waitForFinished());
    // With nogroup and no supplementary groups, nothing but the user name could make this process
    // look privileged. A comparison that ignores case would accept it.
    SleepingProcess impostor({QStringLiteral("--reuid=Root"), QStringLiteral("--regid=nogroup"),
                              QStringLiteral("--clear-groups")});
    QVERIFY(!system.isPrivilegedProcess(impostor.pid()));
}

// Each name has 11 characters, such as member00042, so 4000 of them with 3999 commas add 47999
// bytes to one line. A group lookup with a small fixed buffer fails on such an entry, and the
// privileged group would then go unrecognised.
void TestSystem::reads_large_group_entries()
{
    // A "privileged" group with so many members that its entry takes tens of KiB.
    QFile groups(QStringLiteral("/etc/group"));
    QVERIFY(groups.open(QIODevice::ReadOnly));
    QByteArray content = groups.readAll();
    groups.close();
    QStringList members;
    for (int i = 0; i < 4000; ++i)
        members << QStringLiteral("member%1").arg(i, 5, 10, QLatin1Char('0'));
    // Searching from the preceding newline keeps a group whose name merely ends in "privileged"
    // from matching. Adding 1 steps over the newline and also turns "not found", -1, into 0, which
    // the check below rejects.
    const int start = content.indexOf("\nprivileged:") + 1;
    const int end = content.indexOf('\n', start);
    QVERIFY(start > 0 && end > start);
    // An entry without members ends in a colon and takes the names directly; one that already has
    // members needs a comma first.
    content.insert(end, (content.at(end - 1) == ':' ? "" : ",") +
                            members.join(QLatin1Char(',')).toLatin1());
    // WriteOnly truncates the file, so the whole content goes back. Closing it flushes the data,
    // which has to happen before setpriv and System look up the group.
    QVERIFY(groups.open(QIODevice::WriteOnly));
    groups.write(content);
    groups.close();

    SleepingProcess process({QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=privileged"),
                             QStringLiteral("--clear-groups")});
    QVERIFY(System().isPrivilegedProcess(process.pid()));
}

// The answer is the Python body that the mock runs for GetState, and the signature is the D-Bus
// type of its reply. Only the 32-bit integer 0 means unlocked. An error or a reply of another type
// counts as locked and leaves one debug line, while an unknown number such as 7 counts as locked
// silently.
void TestSystem::reads_the_device_lock_state_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("signature");
    QTest::addColumn<bool>("unlocked");
    QTest::addColumn<QStringList>("log");

    const QString failed = QStringLiteral("debug: DBus call to devicelock failed");
    QTest::newRow("unlocked") << QStringLiteral("ret = 0") << QStringLiteral("i") << true
                              << QStringList();
    QTest::newRow("locked") << QStringLiteral("ret = 1") << QStringLiteral("i") << false
                            << QStringList();
    QTest::newRow("other state") << QStringLiteral("ret = 7") << QStringLiteral("i") << false
                                 << QStringList();
    QTest::newRow("error reply")
        << QStringLiteral("raise dbus.exceptions.DBusException('nope', name='zorvex.Error.Failed')")
        << QStringLiteral("i") << false << QStringList{failed + " \"nope\""};
    // The text '0' would convert to the number 0, so this row fails if the type is not checked
    // before the value.
    QTest::newRow("string reply") << QStringLiteral("ret = '0'") << QStringLiteral("s") << false
                                  << QStringList{failed + ", reply of type \"s\""};
    QTest::newRow("unsigned reply") << QStringLiteral("ret = 0") << QStringLiteral("u") << false
                                    << QStringList{failed + ", reply of type \"u\""};
    QTest::newRow("no value") << QString() << QString() << false
                              << QStringList{failed + ", reply of type \"\""};
}

void TestSystem::reads_the_device_lock_state()
{
    QFETCH(QString, answer);
    QFETCH(QString, signature);
    QFETCH(bool, unlocked);
    QFETCH(QStringList, log);

    MockPeer lock(QStringLiteral("devicelock"));
    QVERIFY(lock.start());
    QVERIFY(
        lock.addMethod(lock.interface(), QStringLiteral("GetState"), QString(), signature, answer));

    System system;
    LogRecorder recorder("devmode.system");
    QCOMPARE(system.isDeviceUnlocked(), unlocked);
    // The mock was running before System was constructed, so this count covers the constructor
    // too: the state is asked for once, on demand, and not again after a failure.
    QCOMPARE(lock.calls(QStringLiteral("GetState")).size(), 1);
    QCOMPARE(recorder.lines(), log);
}

void TestSystem::announces_each_unlock()
{
    MockPeer lock(QStringLiteral("devicelock"), {{"state", 1}});
    QVERIFY(lock.start());
    System system;
    QSignalSpy unlocked(&system, &System::deviceUnlocked);

    // Three of the five states are 0, the second, fourth and fifth, and each is announced. The
    // last one repeats the state before it and still counts; 2 and 1 announce nothing.
    for (int state : {2, 0, 1, 0, 0})
        lock.callMock(QStringLiteral("SetState"), {state});
    // On a busy machine the signals may take long: only their absence for a
    // minute fails. The short wait after them can only miss a fourth signal
    // that comes late, never fail a daemon that announces each unlock once.
    QTRY_COMPARE_WITH_TIMEOUT(unlocked.size(), 3, 60000);
    QTest::qWait(100);
    QCOMPARE(unlocked.size(), 3);
}

// The outcome of a debug move is declared with the move; the facade's signal
// names it System::DebugMoveResult, and a queued call or a spy that goes by
// that name must find the type, which still shows its values by name.
void TestSystem::queues_the_move_outcome_by_the_name_its_signal_gives()
{
    System system;
    QSignalSpy moved(&system, &System::debugSymbolsMoved);
    QVERIFY(moved.isValid());
    // A queued call has to copy its argument, and Qt finds the type for that by the name Q_ARG
    // spells out. With an unregistered name the call returns false.
    QVERIFY(
        QMetaObject::invokeMethod(&system, "debugSymbolsMoved", Qt::QueuedConnection,
                                  Q_ARG(System::DebugMoveResult, System::DebugMoveNotEnoughSpace)));
    // Nothing may arrive before the event loop runs; a signal here would mean that the call was
    // direct and the type lookup was bypassed.
    QVERIFY(moved.isEmpty());
    QTRY_COMPARE(moved.size(), 1);
    QCOMPARE(moved.at(0).at(0).value<System::DebugMoveResult>(), System::DebugMoveNotEnoughSpace);
    // QTest::toString() hands over an array allocated with new[], so it needs the array form of
    // the scoped pointer.
    const QScopedArrayPointer<char> name(QTest::toString(System::DebugMoveNotEnoughSpace));
    QCOMPARE(name.data(), "DebugMoveNotEnoughSpace");
}

QTEST_GUILESS_MAIN(TestSystem)
#include "tst_system.moc"
