// The firewall rule for SSH and remote login, against the firewall plug-in,
// password manager and USB mode daemon mocks. Remote login runs the real
// killall, which is why this only runs on a simulated device.
#include "mockpeer.h"
#include "simulateddevice.h"
#include "system/remoteconnection.h"
#include "system/usbmodes.h"
#include "systemtest.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QFile>
#include <QtTest>

#include <csignal>

namespace {
const QString FirewallService = QStringLiteral("net.connman");
const QString PasswordService = QStringLiteral("org.nemo.passwordmanager");
const QString FakeSshd = QStringLiteral("/tmp/devmode-fake-sshd/sshd");

// The rule as one line of the firewall's listing. Rows further down show that the line has to
// match in full, a trailing space included.
const QString SshRule = QStringLiteral("-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT");
const QStringList BaseRules{QStringLiteral("-P INPUT ACCEPT"), QStringLiteral("-P FORWARD ACCEPT"),
                            QStringLiteral("-P OUTPUT ACCEPT")};
// Expected calls are written as callTexts() gives them: the method, then each argument as its
// D-Bus type and value.
const QString ReadRules = QStringLiteral("GetIptablesContent(s:filter)");
// Operation 0 puts the rule in place and 1 takes it away, as the rows below use them. The 22 is
// the port named in SshRule.
QString rulePort(int operation)
{
    return QStringLiteral("RulePort(s:filter,s:INPUT,s:ACCEPT,q:0,q:22,u:6,q:%1)").arg(operation);
}
QString remoteLogin(bool enabled)
{
    return QStringLiteral("setRemoteLoginEnabled(b:%1)")
        .arg(enabled ? QStringLiteral("true") : QStringLiteral("false"));
}
// Gives a Python statement that serves as the body of a mocked method. The message goes between
// single quotes, so it must not contain one.
QString raise(const QString &message)
{
    return QStringLiteral(
               "raise dbus.exceptions.DBusException('%1', name='org.dudidezor.Error.Failed')")
        .arg(message);
}

// Asks the mock for the rules it holds now, which need not be what a replaced GetIptablesContent
// answers. Taking value(0) gives an empty list instead of an access out of range if the reply has
// no value.
QStringList firewallRules(MockPeer &firewall)
{
    return firewall.callMock(QStringLiteral("Rules")).arguments().value(0).toStringList();
}

// True while `pid` runs; a zombie has ended.
bool running(qint64 pid)
{
    // A process that is gone has no such file, so a failed open means that it has ended. The same
    // goes for a pid of 0.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The line reads like "4242 (sshd) S 1 ...". The name may itself hold spaces or brackets, so
    // the last ") " is searched for: here it is at index 10, and the state letter follows at 12.
    const int end = text.lastIndexOf(") ");
    return end > 0 && text.at(end + 2) != 'Z' && text.at(end + 2) != 'X';
}

// A stand-in SSH daemon: a copy of sleep named sshd, detached so that the
// simulated device's init reaps it once it is killed.
class FakeSshDaemon
{
public:
    FakeSshDaemon()
    {
        // Sleeps for 600 seconds, long enough to outlast a row, so an end before that comes from
        // being killed.
        QProcess::startDetached(FakeSshd, {QStringLiteral("600")}, QString(), &m_pid);
    }
    ~FakeSshDaemon()
    {
        // A daemon that a row left running is killed here. The check also matters when the start
        // failed: kill() with pid 0 would signal the test's own process group.
        if (running(m_pid))
            ::kill(pid_t(m_pid), SIGKILL);
    }
    qint64 pid() const { return m_pid; }

private:
    // Stays 0 until a process has been started.
    qint64 m_pid = 0;
};
} // namespace

class TestRemoteConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void firewall_rule_is_put_in_place_or_taken_away_data();
    void firewall_rule_is_put_in_place_or_taken_away();
    void firewall_answers_that_fail_report_false_data();
    void firewall_answers_that_fail_report_false();
    void unreachable_peers_count_as_failed_calls();
    void ssh_daemons_are_stopped_before_remote_login_is_switched_off_data();
    void ssh_daemons_are_stopped_before_remote_login_is_switched_off();
    void usb_mode_follows_remote_login_or_the_change_is_switched_back_data();
    void usb_mode_follows_remote_login_or_the_change_is_switched_back();
};

void TestRemoteConnection::initTestCase()
{
    // killall reaches every process in its PID namespace.
    QVERIFY2(SimulatedDevice::enter(), SimulatedDevice::Required);
    QVERIFY(QDir().mkpath(QFileInfo(FakeSshd).path()));
    QFile::remove(FakeSshd);
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), FakeSshd));
}

void TestRemoteConnection::init()
{
    SimulatedDevice::reset();
}

void TestRemoteConnection::firewall_rule_is_put_in_place_or_taken_away_data()
{
    QTest::addColumn<QStringList>("rules");
    QTest::addColumn<QString>("replySignature");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("allow");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("ruleAfter");

    const QString own{};
    QTest::newRow("allowing adds the rule")
        << BaseRules << own << own << true << QStringList{ReadRules, rulePort(0)} << true;
    QTest::newRow("allowing with the rule in place changes nothing")
        << BaseRules + QStringList{SshRule} << own << own << true << QStringList{ReadRules} << true;
    QTest::newRow("prohibiting takes the rule away")
        << BaseRules + QStringList{SshRule} << own << own << false
        << QStringList{ReadRules, rulePort(1)} << false;
    QTest::newRow("prohibiting without the rule changes nothing")
        << BaseRules << own << own << false << QStringList{ReadRules} << false;
    QTest::newRow("a line with a trailing space is not the rule")
        << BaseRules + QStringList{SshRule + QLatin1Char(' ')} << own << own << true
        << QStringList{ReadRules, rulePort(0)} << true;
    QTest::newRow("the rule for another port is not the rule")
        << BaseRules + QStringList{QStringLiteral("-A INPUT -p tcp -m tcp --dport 2222 -j ACCEPT")}
        << own << own << true << QStringList{ReadRules, rulePort(0)} << true;
    QTest::newRow("prohibiting leaves a near miss alone")
        << BaseRules + QStringList{SshRule + QLatin1Char(' ')} << own << own << false
        << QStringList{ReadRules} << false;
    QTest::newRow("a result code that is no number reads as 0")
        << BaseRules << QStringLiteral("ssas")
        << QStringLiteral("ret = ('busy', 'filter', ['%1'])").arg(SshRule) << true
        << QStringList{ReadRules} << false;
    QTest::newRow("rules of another type read as none")
        << BaseRules << QStringLiteral("iss")
        << QStringLiteral("ret = (0, 'filter', '%1')").arg(SshRule) << true
        << QStringList{ReadRules, rulePort(0)} << true;
}

void TestRemoteConnection::firewall_rule_is_put_in_place_or_taken_away()
{
    QFETCH(QStringList, rules);
    QFETCH(QString, replySignature);
    QFETCH(QString, reply);
    QFETCH(bool, allow);
    QFETCH(QStringList, calls);
    QFETCH(bool, ruleAfter);

    MockPeer firewall(QStringLiteral("firewall"), {{"rules", rules}});
    QVERIFY(firewall.start());
    // Replaces the method on the running mock, so start() has to come first.
    if (!reply.isEmpty())
        QVERIFY(firewall.addMethod(firewall.interface(), QStringLiteral("GetIptablesContent"),
                                   QStringLiteral("s"), replySignature, reply));
    LogRecorder log("devmode.system");

    UsbModes modes;
    RemoteConnection remote(modes);
    // True also for rows with nothing to change: the result says that the rule is as asked, not
    // that something was sent.
    QVERIFY(remote.setSshPortAccepted(allow));
    QCOMPARE(callTexts(firewall), calls);
    QCOMPARE(log.lines(), QStringList());
    QCOMPARE(firewallRules(firewall).contains(SshRule), ruleAfter);
}

void TestRemoteConnection::firewall_answers_that_fail_report_false_data()
{
    // Each row breaks one of the two firewall calls. A failure while reading leaves ReadRules as
    // the only call; a failure of the change comes after both.
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("inSignature");
    QTest::addColumn<QString>("replySignature");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("logLine");

    const QString read = QStringLiteral("GetIptablesContent");
    const QString change = QStringLiteral("RulePort");
    const QString readIn = QStringLiteral("s");
    // The seven arguments in rulePort()'s text have these types in this order. The replaced method
    // has to take the same ones, or the call would not fit it.
    const QString changeIn = QStringLiteral("sssqquq");
    QTest::newRow("rules answered with an error")
        << read << readIn << QStringLiteral("isas") << raise(QStringLiteral("Firewall busy"))
        << QStringList{ReadRules}
        << QStringLiteral("debug: DBus call to iptables failed \"Firewall busy\"");
    QTest::newRow("rules answered with a result code")
        << read << readIn << QStringLiteral("isas") << QStringLiteral("ret = (5, 'filter', [])")
        << QStringList{ReadRules} << QStringLiteral("debug: Iptables error 5");
    // The code says success, but the list of rules is missing. That counts as an error, logged
    // with the code 0.
    QTest::newRow("rules answered with two values")
        << read << readIn << QStringLiteral("is") << QStringLiteral("ret = (0, 'filter')")
        << QStringList{ReadRules} << QStringLiteral("debug: Iptables error 0");
    QTest::newRow("rules answered with no value")
        << read << readIn << QString() << QString() << QStringList{ReadRules}
        << QStringLiteral("debug: Iptables error 0");
    QTest::newRow("rule change answered with an error")
        << change << changeIn << QStringLiteral("q") << raise(QStringLiteral("No such chain"))
        << QStringList{ReadRules, rulePort(0)}
        << QStringLiteral("debug: DBus call to iptables failed \"No such chain\"");
    QTest::newRow("rule change answered with a result code")
        << change << changeIn << QStringLiteral("q") << QStringLiteral("ret = 3")
        << QStringList{ReadRules, rulePort(0)} << QStringLiteral("debug: Iptables error 3");
    // The value is 0 as for a success, but in a type other than "q". It counts as a failed call,
    // and with no D-Bus error behind it the quoted message is empty.
    QTest::newRow("rule change answered with another type")
        << change << changeIn << QStringLiteral("u") << QStringLiteral("ret = 0")
        << QStringList{ReadRules, rulePort(0)}
        << QStringLiteral("debug: DBus call to iptables failed \"\"");
}

void TestRemoteConnection::firewall_answers_that_fail_report_false()
{
    QFETCH(QString, method);
    QFETCH(QString, inSignature);
    QFETCH(QString, replySignature);
    QFETCH(QString, reply);
    QFETCH(QStringList, calls);
    QFETCH(QString, logLine);

    MockPeer firewall(QStringLiteral("firewall"));
    QVERIFY(firewall.start());
    QVERIFY(firewall.addMethod(firewall.interface(), method, inSignature, replySignature, reply));
    LogRecorder log("devmode.system");

    UsbModes modes;
    RemoteConnection remote(modes);
    // Allowing with the rule absent is the case that makes both calls, so rows for either method
    // are reached.
    QVERIFY(!remote.setSshPortAccepted(true));
    QCOMPARE(callTexts(firewall), calls);
    QCOMPARE(log.lines(), QStringList{logLine});
}

void TestRemoteConnection::unreachable_peers_count_as_failed_calls()
{
    QVERIFY(SimulatedDevice::becomeEmulator());
    LogRecorder log("devmode.system");
    UsbModes modes;
    RemoteConnection remote(modes);

    QVERIFY(!remote.setSshPortAccepted(true));
    QVERIFY(!remote.setRemoteLoginEnabled(true));
    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), 2);
    // The bus's own message says that no one owns the name.
    QVERIFY2(
        lines.at(0).startsWith(QLatin1String("debug: DBus call to iptables failed \"The name")) &&
            lines.at(0).contains(FirewallService),
        qPrintable(lines.at(0)));
    QVERIFY2(lines.at(1).startsWith(
                 QLatin1String("debug: DBus call to password manager failed \"The name")) &&
                 lines.at(1).contains(PasswordService),
             qPrintable(lines.at(1)));
}

void TestRemoteConnection::ssh_daemons_are_stopped_before_remote_login_is_switched_off_data()
{
    // An empty passwordManagerAnswer keeps the mock's own method; anything else is the Python body
    // that replaces it.
    QTest::addColumn<bool>("enable");
    QTest::addColumn<QString>("passwordManagerAnswer");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("sshdRunningAfter");
    QTest::addColumn<QStringList>("logLines");

    QTest::newRow("switching off") << false << QString() << true << false << QStringList();
    // The replacement has to note the watched processes itself before it raises, as the test asks
    // for that record afterwards. The SSH daemon is gone although the password manager refused,
    // because stopping it comes first.
    QTest::newRow("switching off, password manager refuses")
        << false << QStringLiteral("self.observe_watched()\n") + raise(QStringLiteral("Locked"))
        << false << false
        << QStringList{QStringLiteral("debug: DBus call to password manager failed \"Locked\"")};
    QTest::newRow("switching on leaves them running")
        << true << QString() << true << true << QStringList();
}

void TestRemoteConnection::ssh_daemons_are_stopped_before_remote_login_is_switched_off()
{
    QFETCH(bool, enable);
    QFETCH(QString, passwordManagerAnswer);
    QFETCH(bool, result);
    QFETCH(bool, sshdRunningAfter);
    QFETCH(QStringList, logLines);

    // The USB modes stay out of this in the emulator.
    QVERIFY(SimulatedDevice::becomeEmulator());
    MockPeer passwordManager(QStringLiteral("passwordmanager"),
                             {{"watch", enable ? QString() : QStringLiteral("sshd")}});
    QVERIFY(passwordManager.start());
    if (!passwordManagerAnswer.isEmpty())
        QVERIFY(passwordManager.addMethod(passwordManager.interface(),
                                          QStringLiteral("setRemoteLoginEnabled"),
                                          QStringLiteral("b"), QString(), passwordManagerAnswer));
    FakeSshDaemon sshd;
    QTRY_VERIFY(running(sshd.pid()));
    LogRecorder log("devmode.system");

    UsbModes modes;
    RemoteConnection remote(modes);
    QCOMPARE(remote.setRemoteLoginEnabled(enable), result);
    QCOMPARE(callTexts(passwordManager), QStringList{remoteLogin(enable)});
    QCOMPARE(log.lines(), logLines);
    if (!enable) {
        // Already gone when the password manager was called.
        const QDBusMessage watched = passwordManager.callMock(QStringLiteral("WatchedRunning"));
        QCOMPARE(qdbus_cast<QList<bool>>(watched.arguments().value(0)), QList<bool>{false});
    }
    QCOMPARE(running(sshd.pid()), sshdRunningAfter);
}

void TestRemoteConnection::usb_mode_follows_remote_login_or_the_change_is_switched_back_data()
{
    QTest::addColumn<bool>("emulator");
    QTest::addColumn<bool>("enable");
    QTest::addColumn<QString>("failingUsbCall");
    QTest::addColumn<bool>("switchBackFails");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("passwordCalls");
    QTest::addColumn<QStringList>("usbCalls");
    QTest::addColumn<QStringList>("logLines");

    const QString none{};
    const QString unhide = QStringLiteral("unhide_mode(s:developer_mode)");
    const QString hide = QStringLiteral("hide_mode(s:developer_mode)");
    const QStringList queries{QStringLiteral("get_target_state()"), QStringLiteral("get_config()")};
    const QString notAvailable = QStringLiteral("debug: Failed to update available modes \"Busy\"");

    QTest::newRow("enabling, the mode follows")
        << false << true << none << false << true << QStringList{remoteLogin(true)}
        << QStringList{unhide} << QStringList();
    QTest::newRow("disabling, the mode follows")
        << false << false << none << false << true << QStringList{remoteLogin(false)}
        << queries + QStringList{QStringLiteral("get_hidden()"), hide} << QStringList();
    QTest::newRow("enabling, the mode stays hidden")
        << false << true << QStringLiteral("unhide_mode") << false << false
        << QStringList{remoteLogin(true), remoteLogin(false)} << QStringList{unhide}
        << QStringList{notAvailable};
    QTest::newRow("disabling, the modes cannot be read")
        << false << false << QStringLiteral("get_config") << false << false
        << QStringList{remoteLogin(false), remoteLogin(true)} << queries
        << QStringList{QStringLiteral("warning: Failed to get usb modes"),
                       QStringLiteral("warning: USB mode daemon com.meego.usb_moded get_config "
                                      "answered \"org.dudidezor.Error.Failed\" \"Busy\"")};
    QTest::newRow("enabling, the switch back fails too")
        << false << true << QStringLiteral("unhide_mode") << true << false
        << QStringList{remoteLogin(true), remoteLogin(false)} << QStringList{unhide}
        << QStringList{notAvailable,
                       QStringLiteral("warning: Failed to rollback sshd state \"Locked\"")};
    QTest::newRow("in the emulator the USB modes are not touched")
        << true << true << QStringLiteral("unhide_mode") << false << true
        << QStringList{remoteLogin(true)} << QStringList() << QStringList();
}

void TestRemoteConnection::usb_mode_follows_remote_login_or_the_change_is_switched_back()
{
    QFETCH(bool, emulator);
    QFETCH(bool, enable);
    QFETCH(QString, failingUsbCall);
    QFETCH(bool, switchBackFails);
    QFETCH(bool, result);
    QFETCH(QStringList, passwordCalls);
    QFETCH(QStringList, usbCalls);
    QFETCH(QStringList, logLines);

    if (emulator)
        QVERIFY(SimulatedDevice::becomeEmulator());
    MockPeer passwordManager(QStringLiteral("passwordmanager"));
    QVERIFY(passwordManager.start());
    if (switchBackFails)
        QVERIFY(passwordManager.addMethod(
            passwordManager.interface(), QStringLiteral("setRemoteLoginEnabled"),
            QStringLiteral("b"), QString(),
            QStringLiteral("if bool(args[0]) != %1:\n    %2")
                .arg(enable ? QStringLiteral("True") : QStringLiteral("False"),
                     raise(QStringLiteral("Locked")))));
    MockPeer usbModes(QStringLiteral("usbmoded"));
    QVERIFY(usbModes.start());
    if (!failingUsbCall.isEmpty()) {
        const bool takesMode = failingUsbCall.startsWith(QLatin1String("set")) ||
                               failingUsbCall.endsWith(QLatin1String("hide_mode"));
        QVERIFY(usbModes.addMethod(usbModes.interface(), failingUsbCall,
                                   takesMode ? QStringLiteral("s") : QString(), QStringLiteral("s"),
                                   raise(QStringLiteral("Busy"))));
    }
    LogRecorder log("devmode.system");

    UsbModes modes;
    RemoteConnection remote(modes);
    QCOMPARE(remote.setRemoteLoginEnabled(enable), result);
    QCOMPARE(callTexts(passwordManager), passwordCalls);
    QCOMPARE(callTexts(usbModes), usbCalls);
    QCOMPARE(log.lines(), logLines);
}

QTEST_GUILESS_MAIN(TestRemoteConnection)
#include "tst_remoteconnection.moc"
