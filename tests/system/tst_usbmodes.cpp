// Hiding the developer USB mode and making it available again, against the
// USB mode daemon mock, with the modes in use remembered in the settings file.
// Hiding is driven through the first-run step and directly.
#include "mockpeer.h"
#include "settings/settings.h"
#include "simulateddevice.h"
#include "system/usbmodes.h"
#include "systemtest.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QtTest>

namespace {

// The expected Hide and Unhide texts below spell this name out again, so a change here has to be
// made there too.
const QString Developer = QStringLiteral("developer_mode");
const QString GetCurrent = QStringLiteral("get_target_state()");
const QString GetDefault = QStringLiteral("get_config()");
const QString GetHidden = QStringLiteral("get_hidden()");
const QString Hide = QStringLiteral("hide_mode(s:developer_mode)");
const QString Unhide = QStringLiteral("unhide_mode(s:developer_mode)");
// The calls kept when a test filters the mock's record. get_hidden is left out, and the one
// filtered test that expects it adds it to the list.
const QStringList UsbMethods{QStringLiteral("get_target_state"), QStringLiteral("get_config"),
                             QStringLiteral("set_mode"),         QStringLiteral("set_config"),
                             QStringLiteral("hide_mode"),        QStringLiteral("unhide_mode")};
// Builds the text of an expected call; it sends nothing. setConfig() does the same for the default
// mode.
QString setMode(const QString &mode)
{
    return QStringLiteral("set_mode(s:%1)").arg(mode);
}
QString setConfig(const QString &mode)
{
    return QStringLiteral("set_config(s:%1)").arg(mode);
}

// The two remembered keys as the settings file holds them ("" when absent).
QStringList rememberedKeys()
{
    Settings settings;
    return {settings.get(Settings::UsbDevModeKey).toString(),
            settings.get(Settings::UsbDevModeConfigKey).toString()};
}

// Current mode, default mode and hidden modes as the mock keeps them.
QStringList usbState(MockPeer &usbModes)
{
    const QVariantList state = usbModes.callMock(QStringLiteral("GetModes")).arguments();
    return {state.value(0).toString(), state.value(1).toString(),
            state.value(2).toStringList().join(QLatin1Char(','))};
}

// Makes `method` of the USB mode mock answer with an error, or with an
// integer when `wrongType` is set.
bool breakUsbMethod(MockPeer &usbModes, const QString &method, bool wrongType = false)
{
    // The replacement has to accept the arguments UsbModes sends. The prefix "set" covers set_mode
    // and set_config, the ending "hide_mode" covers hide_mode and unhide_mode, and these four take
    // one string. The get methods take nothing.
    const bool takesMode =
        method.startsWith(QLatin1String("set")) || method.endsWith(QLatin1String("hide_mode"));
    // With wrongType the call succeeds but carries the integer 1, which tests the type check.
    // Otherwise it raises, and the declared string result is never produced.
    return usbModes.addMethod(
        usbModes.interface(), method, takesMode ? QStringLiteral("s") : QString(),
        wrongType ? QStringLiteral("i") : QStringLiteral("s"),
        wrongType
            ? QStringLiteral("ret = 1")
            : QStringLiteral(
                  "raise dbus.exceptions.DBusException('Busy', name='com.meego.usb_moded.Error')"));
}
// How a broken method answers, as the log shows it.
const QString BusyError = QStringLiteral("\"com.meego.usb_moded.Error\" \"Busy\"");
} // namespace

// Two directions are tested: hiding, which moves the device off the developer mode, records in the
// settings which modes were moved and then hides the mode, and making available, which reads that
// record and reverses the steps. The tests compare what the mock was asked, what it holds
// afterwards, what the settings file remembers and what was logged. Hiding has to write the record
// between moving and hiding, and the failure rows pin that order down.
class TestUsbModes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void hiding_moves_the_modes_away_and_remembers_them_data();
    void hiding_moves_the_modes_away_and_remembers_them();
    void hiding_stops_at_a_failed_step_data();
    void hiding_stops_at_a_failed_step();
    void making_available_restores_what_was_remembered_data();
    void making_available_restores_what_was_remembered();
    void hiding_twice_keeps_what_the_first_pass_moved();
    void hiding_without_the_hidden_list_remembers_what_it_found();
    void the_emulator_keeps_the_usb_modes_as_they_are();
};

void TestUsbModes::initTestCase()
{
    // Switching remote login runs killall on its way.
    QVERIFY2(SimulatedDevice::enter(), SimulatedDevice::Required);
}

// Qt Test calls this before every data row as well as before every plain test. The rows count on
// it, because a key left over from an earlier row would change what is restored or expected.
void TestUsbModes::init()
{
    SimulatedDevice::reset();
}

// Hiding reads both modes before it changes anything. A current developer mode is moved to
// charging_only and a default one to ask; any other mode stays as it is. The hidden list is asked
// for only when neither mode is the developer mode.
void TestUsbModes::hiding_moves_the_modes_away_and_remembers_them_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("stateAfter");

    const QString mtp = QStringLiteral("mtp_mode");
    const QString ask = QStringLiteral("ask");
    const QString charging = QStringLiteral("charging_only");
    QTest::newRow("current and default")
        << Developer << Developer
        << QStringList{GetCurrent, GetDefault, setMode(charging), setConfig(ask), Hide}
        << QStringList{"true", "true"} << QStringList{charging, ask, Developer};
    // The developer mode is available: the pass moves the device away from it.
    QTest::newRow("neither") << mtp << ask << QStringList{GetCurrent, GetDefault, GetHidden, Hide}
                             << QStringList{"false", "false"} << QStringList{mtp, ask, Developer};
    // One mode on the developer mode is enough to make get_hidden unnecessary. The default,
    // mtp_mode, is not touched and its key becomes "false".
    QTest::newRow("current only") << Developer << mtp
                                  << QStringList{GetCurrent, GetDefault, setMode(charging), Hide}
                                  << QStringList{"true", "false"}
                                  << QStringList{charging, mtp, Developer};
    // The mirror case: set_config is sent without set_mode, and the keys become "false" and
    // "true".
    QTest::newRow("default only") << mtp << Developer
                                  << QStringList{GetCurrent, GetDefault, setConfig(ask), Hide}
                                  << QStringList{"false", "true"}
                                  << QStringList{mtp, ask, Developer};
    // One name differs in a capital letter, the other in a trailing space. The comparison is
    // exact, so neither mode is moved, both keys become "false" and the developer mode is still
    // hidden.
    QTest::newRow("names differing in case are other modes")
        << QStringLiteral("Developer_mode") << QStringLiteral("developer_mode ")
        << QStringList{GetCurrent, GetDefault, GetHidden, Hide} << QStringList{"false", "false"}
        << QStringList{QStringLiteral("Developer_mode"), QStringLiteral("developer_mode "),
                       Developer};
}

void TestUsbModes::hiding_moves_the_modes_away_and_remembers_them()
{
    QFETCH(QString, current);
    QFETCH(QString, configured);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, stateAfter);

    MockPeer usbModes(QStringLiteral("usbmoded"), {{"mode", current}, {"config", configured}});
    QVERIFY(usbModes.start());
    LogRecorder log("devmode.system");

    UsbModes modes;
    modes.initialize();
    // The record is not filtered here, so any extra call would fail the row. It has to be read
    // before usbState(), which calls the mock itself.
    QCOMPARE(callTexts(usbModes), calls);
    QCOMPARE(log.lines(), QStringList());
    QCOMPARE(rememberedKeys(), keys);
    QCOMPARE(usbState(usbModes), stateAfter);
}

void TestUsbModes::hiding_stops_at_a_failed_step_data()
{
    QTest::addColumn<QString>("failingMethod");
    QTest::addColumn<bool>("wrongType");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("stateAfter");

    // The values the test writes before the pass. Finding them afterwards means that the failed
    // pass did not touch the memory.
    const QStringList earlier{"false", "false"};
    const QStringList untouched{Developer, Developer, QString()};
    const QString charging = QStringLiteral("charging_only");
    const QStringList queries{GetCurrent, GetDefault};
    // One line a log line: the fixed one, then the peer's answer.
    const QString noModes = QStringLiteral("warning: Failed to get usb modes\n"
                                           "warning: USB mode daemon com.meego.usb_moded ");
    // The default mode is still asked for after the first query failed, but nothing is changed
    // once either answer is missing.
    QTest::newRow("current mode not read")
        << QStringLiteral("get_target_state") << false << queries
        << noModes + "get_target_state answered " + BusyError << earlier << untouched;
    QTest::newRow("default mode not read")
        << QStringLiteral("get_config") << false << queries
        << noModes + "get_config answered " + BusyError << earlier << untouched;
    // A reply of the wrong type is treated like an error: nothing is moved or hidden.
    QTest::newRow("default mode answered with a number")
        << QStringLiteral("get_config") << true << queries
        << noModes + "get_config answered without a string" << earlier << untouched;
    // Moving the current mode comes first, so its failure leaves the default mode, the hidden list
    // and the memory alone.
    QTest::newRow("current mode not changed")
        << QStringLiteral("set_mode") << false << queries + QStringList{setMode(charging)}
        << QStringLiteral("warning: Failed to change current usb mode \"Busy\"") << earlier
        << untouched;
    // The current mode has already gone to charging_only and is not moved back. The keys keep
    // their earlier values, so they are written only after both moves have succeeded.
    QTest::newRow("default mode not changed: the current mode stays changed")
        << QStringLiteral("set_config") << false
        << queries + QStringList{setMode(charging), setConfig(QStringLiteral("ask"))}
        << QStringLiteral("warning: Failed to change default usb mode \"Busy\"") << earlier
        << QStringList{charging, Developer, QString()};
    // The keys already read "true" although hiding failed, so they are stored before hide_mode is
    // sent. What was moved away can then be restored even when the last step does not work.
    QTest::newRow("mode not hidden: the modes are remembered")
        << QStringLiteral("hide_mode") << false
        << queries + QStringList{setMode(charging), setConfig(QStringLiteral("ask")), Hide}
        << QStringLiteral("debug: Failed to update available modes \"Busy\"")
        << QStringList{"true", "true"} << QStringList{charging, QStringLiteral("ask"), QString()};
}

void TestUsbModes::hiding_stops_at_a_failed_step()
{
    QFETCH(QString, failingMethod);
    QFETCH(bool, wrongType);
    QFETCH(QStringList, calls);
    QFETCH(QString, logLine);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, stateAfter);

    // An earlier hiding found neither mode on the developer mode.
    Settings().set(Settings::UsbDevModeKey, false);
    // Both modes are on the developer mode in this test, so a completed pass would store true
    // twice. Starting from false makes it visible whether the pass got as far as writing.
    Settings().set(Settings::UsbDevModeConfigKey, false);
    MockPeer usbModes(QStringLiteral("usbmoded"), {{"mode", Developer}, {"config", Developer}});
    QVERIFY(usbModes.start());
    // The mock has to be running before one of its methods can be replaced.
    QVERIFY(breakUsbMethod(usbModes, failingMethod, wrongType));
    LogRecorder log("devmode.system");

    UsbModes modes;
    modes.initialize();
    QCOMPARE(callTexts(usbModes, UsbMethods), calls);
    // A string without a newline splits into a list of one, so rows with a single log line need no
    // special handling.
    QCOMPARE(log.lines(), logLine.split(QLatin1Char('\n')));
    QCOMPARE(rememberedKeys(), keys);
    QCOMPARE(usbState(usbModes), stateAfter);
}

// Restoring goes by the keys: true sends the matching mode back to the developer mode, while false
// and a missing key both leave it alone. unhide_mode comes last in each row, and it alone decides
// the result.
void TestUsbModes::making_available_restores_what_was_remembered_data()
{
    QTest::addColumn<QVariant>("currentKey");
    QTest::addColumn<QVariant>("defaultKey");
    QTest::addColumn<QString>("failingMethod");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("logLines");

    // An invalid QVariant tells the test not to write the key at all, which differs from storing
    // false.
    const QVariant absent;
    const QString none{};
    const QStringList both{setMode(Developer), setConfig(Developer), Unhide};
    QTest::newRow("nothing remembered")
        << absent << absent << none << true << QStringList{Unhide} << QStringList();
    QTest::newRow("neither was on it") << QVariant(false) << QVariant(false) << none << true
                                       << QStringList{Unhide} << QStringList();
    QTest::newRow("both were on it")
        << QVariant(true) << QVariant(true) << none << true << both << QStringList();
    // The two keys are handled separately, so set_config is sent without set_mode.
    QTest::newRow("only the default was on it")
        << QVariant(false) << QVariant(true) << none << true
        << QStringList{setConfig(Developer), Unhide} << QStringList();
    // Unlike hiding, this direction carries on after a failure. The refused set_mode costs one
    // warning, the other two calls still go out and the result is true.
    QTest::newRow("current mode not restored")
        << QVariant(true) << QVariant(true) << QStringLiteral("set_mode") << true << both
        << QStringList{QStringLiteral("warning: Failed to change current usb mode \"Busy\"")};
    QTest::newRow("default mode not restored")
        << QVariant(true) << QVariant(true) << QStringLiteral("set_config") << true << both
        << QStringList{QStringLiteral("warning: Failed to change default usb mode \"Busy\"")};
    // Without this step the mode cannot be chosen, so here the failure is reported to the caller
    // as false.
    QTest::newRow("mode stays hidden")
        << absent << absent << QStringLiteral("unhide_mode") << false << QStringList{Unhide}
        << QStringList{QStringLiteral("debug: Failed to update available modes \"Busy\"")};
}

void TestUsbModes::making_available_restores_what_was_remembered()
{
    QFETCH(QVariant, currentKey);
    QFETCH(QVariant, defaultKey);
    QFETCH(QString, failingMethod);
    QFETCH(bool, result);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, logLines);

    if (currentKey.isValid())
        Settings().set(Settings::UsbDevModeKey, currentKey);
    if (defaultKey.isValid())
        Settings().set(Settings::UsbDevModeConfigKey, defaultKey);
    // Taken before the call so that rows with missing keys are covered too: a key that was absent
    // must still be absent afterwards.
    const QStringList keysBefore = rememberedKeys();
    // The state that a complete hiding leaves behind: both modes moved away and the developer mode
    // in the hidden list.
    MockPeer usbModes(QStringLiteral("usbmoded"), {{"mode", QStringLiteral("charging_only")},
                                                   {"config", QStringLiteral("ask")},
                                                   {"hidden", QStringList{Developer}}});
    QVERIFY(usbModes.start());
    if (!failingMethod.isEmpty())
        QVERIFY(breakUsbMethod(usbModes, failingMethod));
    LogRecorder log("devmode.system");

    UsbModes modes;
    QCOMPARE(modes.setDeveloperModeEnabled(true), result);
    QCOMPARE(callTexts(usbModes, UsbMethods), calls);
    QCOMPARE(log.lines(), logLines);
    // Making available never changes what was remembered.
    QCOMPARE(rememberedKeys(), keysBefore);
}

// A second pass finds the developer mode hidden and neither mode on it: it
// moved nothing, so the memory keeps what the first pass moved away, and
// making the mode available brings both back.
void TestUsbModes::hiding_twice_keeps_what_the_first_pass_moved()
{
    MockPeer usbModes(QStringLiteral("usbmoded"), {{"mode", Developer}, {"config", Developer}});
    QVERIFY(usbModes.start());

    UsbModes modes;
    modes.initialize();
    QCOMPARE(rememberedKeys(), (QStringList{"true", "true"}));
    // Forgets the calls of the first pass, so that the next comparison sees those of the second
    // one alone.
    usbModes.clearCalls();
    QVERIFY(modes.setDeveloperModeEnabled(false));
    // The modes are now charging_only and ask, so the pass has to look at the hidden list. Finding
    // the developer mode there tells it that an earlier pass did the moving. hide_mode is sent
    // again all the same.
    QCOMPARE(callTexts(usbModes, UsbMethods + QStringList{QStringLiteral("get_hidden")}),
             (QStringList{GetCurrent, GetDefault, GetHidden, Hide}));
    // Going by the modes alone, the second pass would have stored false twice, and the next call
    // would have had nothing to restore.
    QCOMPARE(rememberedKeys(), (QStringList{"true", "true"}));

    usbModes.clearCalls();
    QVERIFY(modes.setDeveloperModeEnabled(true));
    QCOMPARE(callTexts(usbModes, UsbMethods),
             (QStringList{setMode(Developer), setConfig(Developer), Unhide}));
    QCOMPARE(usbState(usbModes), (QStringList{Developer, Developer, QString()}));
}

// A USB mode daemon that cannot list its hidden modes: the pass remembers
// what it found, as one that finds the mode available.
void TestUsbModes::hiding_without_the_hidden_list_remembers_what_it_found()
{
    // The keys start as true, the opposite of what the pass will find, so the final "false" values
    // prove that it wrote them.
    Settings().set(Settings::UsbDevModeKey, true);
    Settings().set(Settings::UsbDevModeConfigKey, true);
    // The developer mode really is hidden here, and a readable list would have kept the keys. With
    // the query broken, the pass cannot know that and overwrites them.
    MockPeer usbModes(QStringLiteral("usbmoded"), {{"hidden", QStringList{Developer}}});
    QVERIFY(usbModes.start());
    QVERIFY(breakUsbMethod(usbModes, QStringLiteral("get_hidden")));

    UsbModes modes;
    // Not getting the hidden list does not make the pass fail: it goes on to hide the mode and
    // returns true.
    QVERIFY(modes.setDeveloperModeEnabled(false));
    QCOMPARE(rememberedKeys(), (QStringList{"false", "false"}));
}

void TestUsbModes::the_emulator_keeps_the_usb_modes_as_they_are()
{
    // The device has to become an emulator before UsbModes is constructed, so that the object
    // meets it from the start.
    QVERIFY(SimulatedDevice::becomeEmulator());
    MockPeer usbModes(QStringLiteral("usbmoded"), {{"mode", Developer}, {"config", Developer}});
    QVERIFY(usbModes.start());

    UsbModes modes;
    modes.initialize();
    // Not even the queries are sent, although both modes are on the developer mode and would
    // otherwise be moved.
    QCOMPARE(callTexts(usbModes), QStringList());
    // The keys are absent rather than "false": on the emulator the step leaves no trace in the
    // settings.
    QCOMPARE(rememberedKeys(), (QStringList{QString(), QString()}));
}

QTEST_GUILESS_MAIN(TestUsbModes)
#include "tst_usbmodes.moc"
