// Enabling and starting, or disabling and stopping, units through the systemd
// manager mock, and the reply check.
#include "mockpeer.h"
#include "simulateddevice.h"
#include "system/peerreply.h"
#include "system/units.h"
#include "systemtest.h"

#include <QtTest>

namespace {
// The constants below are built from this one. Initialisation within a source file runs from top
// to bottom, so it has to stay first.
const QString Unit = QStringLiteral("pravix-bridge.service");

// The expected calls, spelled as callTexts() renders them: the method, then each argument after
// its D-Bus type. The first false asks systemd for a lasting change instead of one until the next
// boot, the second tells it not to replace conflicting links. Disabling has just the first of
// these.
const QString EnableFiles = QStringLiteral("EnableUnitFiles(as:[%1],b:false,b:false)").arg(Unit);
const QString Start = QStringLiteral("StartUnit(s:%1,s:replace)").arg(Unit);
const QString DisableFiles = QStringLiteral("DisableUnitFiles(as:[%1],b:false)").arg(Unit);
const QString Stop = QStringLiteral("StopUnit(s:%1,s:replace)").arg(Unit);
// The methods whose calls are compared when a test filters the mock's record. RestartUnit is
// listed although no row expects it, so a restart sent in place of a start would show up.
const QStringList PeerMethods{QStringLiteral("EnableUnitFiles"), QStringLiteral("StartUnit"),
                              QStringLiteral("DisableUnitFiles"), QStringLiteral("StopUnit"),
                              QStringLiteral("RestartUnit")};

// (enabled, active) of the unit as the mock keeps it.
using UnitState = QPair<bool, bool>;

// Missing values read as false, so a failed query looks like a unit that is neither enabled nor
// active. Both switching tests compare the recorded calls before they ask this, because the
// question is itself a call to the mock.
UnitState unitState(MockPeer &systemd)
{
    const QVariantList state = systemd.callMock(QStringLiteral("GetUnitState"), {Unit}).arguments();
    return {state.value(0).toBool(), state.value(1).toBool()};
}
} // namespace

// The two switching tests run Units::setEnabled() against a mock manager and compare three things:
// the calls in their order, the log, and the state the unit ends in. The reply test needs no
// running mock, since it builds its messages by hand and passes them straight to the check that
// decides whether a call was answered.
class TestUnits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void switches_a_unit_with_two_calls_data();
    void switches_a_unit_with_two_calls();
    void a_refused_call_ends_the_switch_data();
    void a_refused_call_ends_the_switch();
    void checks_the_kind_of_reply_data();
    void checks_the_kind_of_reply();
};

// When this fails, Qt Test runs none of the test functions, so none of them touches a real system
// bus.
void TestUnits::initTestCase()
{
    // The systemd manager mock takes its name on the system bus.
    QVERIFY2(SimulatedDevice::enter(), SimulatedDevice::Required);
}

// The unit file is changed first and the running unit second, in both directions.
void TestUnits::switches_a_unit_with_two_calls_data()
{
    QTest::addColumn<QStringList>("enabledBefore");
    QTest::addColumn<bool>("enable");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<UnitState>("stateAfter");

    QTest::newRow("enabling") << QStringList() << true << QStringList{EnableFiles, Start}
                              << UnitState(true, true);
    // The current state is not consulted first: a unit that is enabled and running gets the same
    // two calls, and they leave it as it was.
    QTest::newRow("enabling an enabled unit still sends both calls")
        << QStringList{Unit} << true << QStringList{EnableFiles, Start} << UnitState(true, true);
    QTest::newRow("disabling") << QStringList{Unit} << false << QStringList{DisableFiles, Stop}
                               << UnitState(false, false);
}

void TestUnits::switches_a_unit_with_two_calls()
{
    QFETCH(QStringList, enabledBefore);
    QFETCH(bool, enable);
    QFETCH(QStringList, calls);
    QFETCH(UnitState, stateAfter);

    // One list fills both properties, so the unit starts out either enabled and running or
    // neither.
    MockPeer systemd(QStringLiteral("systemd"),
                     {{"enabled", enabledBefore}, {"active", enabledBefore}});
    QVERIFY(systemd.start());
    LogRecorder log("devmode.system");

    QVERIFY(Units().setEnabled(Unit, enable));
    QCOMPARE(callTexts(systemd), calls);
    QCOMPARE(log.lines(), QStringList());
    QCOMPARE(unitState(systemd), stateAfter);
}

// Each row stops the switch at one point. An empty refusedMethod leaves the mock's own methods in
// place. The expected calls end with the one that failed, and stateAfter shows that what was done
// before it is not undone.
void TestUnits::a_refused_call_ends_the_switch_data()
{
    QTest::addColumn<bool>("systemdRuns");
    QTest::addColumn<QStringList>("knownUnits");
    QTest::addColumn<bool>("enable");
    QTest::addColumn<QString>("refusedMethod");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<UnitState>("stateAfter");

    const QStringList known{Unit};
    // The error name and text here have to match the exception raised in the test function below.
    const QString refused = QStringLiteral(
        "warning: Error reply \"org.freedesktop.systemd1.TransactionIsDestructive\" \"Refused\"");
    // The mock is given no units, so its own EnableUnitFiles fails and StartUnit is not sent.
    QTest::newRow("enabling a unit that systemd does not know")
        << true << QStringList() << true << QString() << QStringList{EnableFiles}
        << QStringLiteral("warning: Error reply \"org.freedesktop.systemd1.NoSuchUnit\" \"Unit %1 "
                          "not found.\"")
               .arg(Unit)
        << UnitState(false, false);
    // Enabling took effect before the start was refused: (false, false) becomes (true, false).
    QTest::newRow("start refused: the unit file stays enabled")
        << true << known << true << QStringLiteral("StartUnit") << QStringList{EnableFiles, Start}
        << refused << UnitState(true, false);
    // The first of the two calls fails, so StopUnit is not sent and the unit stays (true, true).
    QTest::newRow("disabling refused: the unit is not stopped")
        << true << known << false << QStringLiteral("DisableUnitFiles") << QStringList{DisableFiles}
        << refused << UnitState(true, true);
    QTest::newRow("stop refused: the unit file stays disabled")
        << true << known << false << QStringLiteral("StopUnit") << QStringList{DisableFiles, Stop}
        << refused << UnitState(false, true);
    // The bus itself gives this answer. With no mock to ask, the test skips the calls and the
    // state of this row, so those two columns are fillers.
    QTest::newRow("systemd not on the bus")
        << false << known << true << QString() << QStringList()
        << QStringLiteral(
               "warning: Error reply \"org.freedesktop.DBus.Error.ServiceUnknown\" "
               "\"The name org.freedesktop.systemd1 was not provided by any .service files\"")
        << UnitState();
}

void TestUnits::a_refused_call_ends_the_switch()
{
    QFETCH(bool, systemdRuns);
    QFETCH(QStringList, knownUnits);
    QFETCH(bool, enable);
    QFETCH(QString, refusedMethod);
    QFETCH(QStringList, calls);
    QFETCH(QString, logLine);
    QFETCH(UnitState, stateAfter);

    // Disabling starts from an enabled, running unit.
    const QStringList before = enable ? QStringList() : knownUnits;
    MockPeer systemd(QStringLiteral("systemd"),
                     {{"units", knownUnits}, {"enabled", before}, {"active", before}});
    if (systemdRuns) {
        QVERIFY(systemd.start());
        if (!refusedMethod.isEmpty()) {
            // The signature has to fit the arguments Units sends. StartUnit and StopUnit take two
            // strings; DisableUnitFiles takes a list and one boolean. EnableUnitFiles has a second
            // boolean, so a row that refuses it would need "asbb" here.
            const QString signature = refusedMethod.endsWith(QLatin1String("UnitFiles"))
                                          ? QStringLiteral("asb")
                                          : QStringLiteral("ss");
            // The replacement raises before it changes anything, so the state compared later comes
            // from the other call alone.
            QVERIFY(systemd.addMethod(
                systemd.interface(), refusedMethod, signature, QStringLiteral("o"),
                QStringLiteral("raise dbus.exceptions.DBusException('Refused', "
                               "name='org.freedesktop.systemd1.TransactionIsDestructive')")));
        }
    }
    LogRecorder log("devmode.system");

    QVERIFY(!Units().setEnabled(Unit, enable));
    // The whole log is compared, so a refusal is reported exactly once and nothing is logged for a
    // call that was not sent.
    QCOMPARE(log.lines(), QStringList{logLine});
    if (systemdRuns) {
        QCOMPARE(callTexts(systemd, PeerMethods), calls);
        QCOMPARE(unitState(systemd), stateAfter);
    }
}

// Acceptance depends on the kind of message alone: a method return passes with or without
// arguments. Error replies are logged with their name and text, and everything else as an invalid
// type.
void TestUnits::checks_the_kind_of_reply_data()
{
    QTest::addColumn<QDBusMessage>("reply");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QStringList>("logLines");

    // This mock is never started. It only supplies the names for the messages, and nothing goes
    // over the bus.
    const MockPeer systemd(QStringLiteral("systemd"));
    const QDBusMessage call = QDBusMessage::createMethodCall(
        systemd.busName(), systemd.objectPath(), systemd.interface(), QStringLiteral("StartUnit"));
    QTest::newRow("method return")
        << call.createReply(QVariantList{QStringLiteral("/job/1")}) << true << QStringList();
    QTest::newRow("empty method return") << call.createReply() << true << QStringList();
    QTest::newRow("error") << call.createErrorReply(QStringLiteral("org.example.Error.Denied"),
                                                    QStringLiteral("Not now"))
                           << false
                           << QStringList{QStringLiteral(
                                  "warning: Error reply \"org.example.Error.Denied\" \"Not now\"")};
    // A default-constructed QDBusMessage has the type InvalidMessage.
    QTest::newRow("no message") << QDBusMessage() << false
                                << QStringList{QStringLiteral("warning: Invalid message type")};
    // A signal is a well-formed message but answers no call, so it is refused like an empty one.
    QTest::newRow("a signal") << QDBusMessage::createSignal(systemd.objectPath(),
                                                            systemd.interface(),
                                                            QStringLiteral("Reloading"))
                              << false
                              << QStringList{QStringLiteral("warning: Invalid message type")};
}

void TestUnits::checks_the_kind_of_reply()
{
    QFETCH(QDBusMessage, reply);
    QFETCH(bool, accepted);
    QFETCH(QStringList, logLines);

    LogRecorder log("devmode.system");
    // PeerReply<> names no value types, which is why the string in the first row and the empty
    // return are equally acceptable.
    QCOMPARE(answered(PeerReply<>(reply)), accepted);
    QCOMPARE(log.lines(), logLines);
}

// The test class is declared in this source file and not in a header, so its moc output is
// included right after the main function.
QTEST_GUILESS_MAIN(TestUnits)
#include "tst_units.moc"
