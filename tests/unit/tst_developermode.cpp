// The developer-mode controller against fakes of its collaborators, and once
// with its own collaborators on the simulated device's settings file.
#include "controller/developermode.h"
#include "fakes.h"
#include "logrecorder.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint Privileged = 1000;
constexpr uint Unprivileged = 2000;
// Who the unprivileged caller runs as, logged after its refusal.
const char CallerLine[] = "Caller 2000 runs as uid 2000 user \"someone\" gid 100 group \"users\"";

// Turns debug messages of "devmode" off while it lives.
class DevmodeDebugOff
{
public:
    DevmodeDebugOff()
    {
        // Installing runs the filter at once, so learn the one in place first.
        s_previous = QLoggingCategory::installFilter(nullptr);
        QLoggingCategory::installFilter(&DevmodeDebugOff::filter);
    }
    // Installing a filter runs it over the existing categories, so putting the earlier one back
    // also gives "devmode" its debug messages again, as the filter rules say.
    ~DevmodeDebugOff() { QLoggingCategory::installFilter(s_previous); }

private:
    // The earlier filter goes first, so the rules keep their effect on every category. Then debug
    // goes off for the exact name "devmode"; "devmode.system" is not touched.
    static void filter(QLoggingCategory *category)
    {
        s_previous(category);
        if (qstrcmp(category->categoryName(), "devmode") == 0)
            category->setEnabled(QtDebugMsg, false);
    }

    // Static because a category filter is a plain function without user data. It follows that one
    // such object can live at a time.
    static inline QLoggingCategory::CategoryFilter s_previous = nullptr;
};

// Builds the line that the log recorder of these tests gives, for example devmode("warning",
// "Service blocked") for "warning devmode: Service blocked".
QString devmode(const QString &level, const QString &text)
{
    return QStringLiteral("%1 devmode: %2").arg(level, text);
}

// The change requests, in the order of the flags in the settings file as
// the controller reads them, which is also that of the query methods.
enum Request {
    SetEnabled,
    SetRemoteConnectionEnabled,
    SetValidationEnabled,
    SetSilentInstallationEnabled,
    SetHomeDebugEnabled,
    SetAutoTestUiEnabled,
    SetBlocked,
};

// What the callers and the settings file see of a request.
struct RequestFacts
{
    const char *name = nullptr;    // in row names
    Settings::Key key{};           // the flag that it changes
    const char *setting = nullptr; // that flag in the settings file, under [developermode]
    const char *onLine = nullptr;  // logged before the gate, for a request to switch on
    const char *offLine = nullptr; // and for one to switch off
    // cppcheck reads no call through this pointer (it is made in facts(request).send(...)).
    // cppcheck-suppress unusedStructMember
    RequestResult (*send)(DeveloperMode &controller, bool value, uint pid,
                          bool skipChecks) = nullptr;
    bool (DeveloperMode::*reported)() const = nullptr; // nullptr: no query method
    void (DeveloperMode::*changed)(bool) = nullptr;    // nullptr: no change signal
    const char *signal = nullptr;
    // The facade calls that carry out a change, %1 standing for the value;
    // none where a change is only stored, or carried out by a move.
    QStringList steps;
};

// One a request, in the order of Request.
const RequestFacts Requests[] = {
    {"enabled",
     Settings::EnabledKey,
     "enabled",
     "Trying to enable developer mode",
     "Trying to disable developer mode",
     [](DeveloperMode &controller, bool value, uint pid, bool skipChecks) {
         return controller.setEnabled(value, pid, skipChecks);
     },
     &DeveloperMode::isEnabled,
     &DeveloperMode::developerModeEnabledChanged,
     "developerModeEnabledChanged",
     {}},
    {"remote connection",
     Settings::RemoteConnectionEnabledKey,
     "remoteConnectionEnabled",
     "Allowing remote connection",
     "Prohibiting remote connection",
     [](DeveloperMode &controller, bool value, uint pid, bool skipChecks) {
         return controller.setRemoteConnectionEnabled(value, pid, skipChecks);
     },
     &DeveloperMode::isRemoteConnectionEnabled,
     &DeveloperMode::remoteConnectionsAllowedChanged,
     "remoteConnectionsAllowedChanged",
     {"setRemoteConnectionsAllowed(%1)", "setRemoteLoginEnabled(%1)"}},
    {"validation",
     Settings::ValidationEnabledKey,
     "validationEnabled",
     "Enabling validation",
     "Prohibiting validation",
     [](DeveloperMode &controller, bool value, uint pid, bool skipChecks) {
         return controller.setValidationEnabled(value, pid, skipChecks);
     },
     &DeveloperMode::isValidationEnabled,
     &DeveloperMode::validationEnabledChanged,
     "validationEnabledChanged",
     {}},
    {"silent installation",
     Settings::SilentInstallationEnabledKey,
     "silentInstallationEnabled",
     "Enabling silent installation",
     "Disabling silent installation",
     [](DeveloperMode &controller, bool value, uint pid, bool skipChecks) {
         return controller.setSilentInstallationEnabled(value, pid, skipChecks);
     },
     &DeveloperMode::isSilentInstallationEnabled,
     &DeveloperMode::silentInstallationEnabledChanged,
     "silentInstallationEnabledChanged",
     {}},
    {"home debug",
     Settings::HomeDebugEnabledKey,
     "homeDebugEnabled",
     "Enabling home debug",
     "Disabling home debug",
     [](DeveloperMode &controller, bool value, uint pid, bool skipChecks) {
         return controller.setHomeDebugEnabled(value, false, pid, skipChecks);
     },
     &DeveloperMode::isHomeDebugEnabled,
     &DeveloperMode::homeDebugEnabledChanged,
     "homeDebugEnabledChanged",
     {}},
    {"ui auto testing",
     Settings::UiAutoTestsEnabledKey,
     "uiAutoTestsEnabled",
     "Enabling ui auto testing",
     "Disabling ui auto testing",
     [](DeveloperMode &controller, bool value, uint pid, bool skipChecks) {
         return controller.setAutoTestUiEnabled(value, pid, skipChecks);
     },
     &DeveloperMode::isAutoTestUiEnabled,
     &DeveloperMode::autoTestUiEnabledChanged,
     "autoTestUiEnabledChanged",
     {"setUnitEnabled(pravix-bridge.service, %1)", "setAutoTestPreload(%1)"}},
    {"blocked",
     Settings::ServiceBlockedKey,
     "serviceBlocked",
     "Blocking developer mode service",
     "Unblocking developer mode service",
     [](DeveloperMode &controller, bool value, uint pid, bool skipChecks) {
         return controller.setBlocked(value, pid, skipChecks);
     },
     nullptr,
     nullptr,
     nullptr,
     {}},
};

const RequestFacts &facts(Request request)
{
    return Requests[request];
}

const char *requestName(Request request)
{
    return facts(request).name;
}

// The requests of the features that depend on developer mode.
const QList<Request> FeatureRequests{SetRemoteConnectionEnabled, SetValidationEnabled,
                                     SetSilentInstallationEnabled, SetHomeDebugEnabled,
                                     SetAutoTestUiEnabled};

// The facade calls that carry out `request` for `value`.
QStringList steps(Request request, bool value)
{
    QStringList calls;
    for (const QString &step : facts(request).steps)
        calls << step.arg(flagText(value));
    return calls;
}

// The settings write of the flag of `request`.
QString storing(Request request, bool value)
{
    return QStringLiteral("set(developermode/%1, %2)")
        .arg(QLatin1String(facts(request).setting), flagText(value));
}

// What the query methods report, in their order.
QList<bool> reportedBy(const DeveloperMode &controller)
{
    QList<bool> reported;
    for (const RequestFacts &request : Requests) {
        if (request.reported)
            reported << (controller.*request.reported)();
    }
    return reported;
}

// What a settings file holds, by key.
using Stored = QHash<int, QVariant>;
// A file that says validation on: a block or an unblock leaves what
// validation reports as it is, and announces only what it masks.
const Stored ValidationOn{{Settings::ValidationEnabledKey, true}};
// Blocked from the start with nothing to mask: validation reads true either way and remote
// connection is off. Unblocking such a device therefore switches nothing on the system and writes
// no change record.
const Stored BlockedWithValidationOn{{Settings::ValidationEnabledKey, true},
                                     {Settings::ServiceBlockedKey, true}};

// The controller with fakes and a journal of every call and signal in order.
// It starts as the daemon starts on a device whose settings file holds
// `stored` (past its first start), with the journal and log of loading it
// forgotten.
struct Rig
{
    // Declared before the fakes and the controller, which are handed references to it: members are
    // built in this order and destroyed in reverse, so the journal outlives its users. A rig must
    // also stay where it was built, as its connections capture its address.
    QStringList journal;
    LogRecorder log;
    QSharedPointer<FakeSystem> system{new FakeSystem(journal)};
    QSharedPointer<FakeSettings> settings{new FakeSettings(journal)};
    QSharedPointer<FakeKeyManager> keys{new FakeKeyManager(journal)};
    DeveloperMode controller{system, settings, keys};

    explicit Rig(const Stored &stored = Stored())
    {
        settings->values = stored;
        settings->values.insert(Settings::InitializedKey, true);
        controller.loadSettings();
        forget();
        system->privilegedPids.insert(Privileged);
        system->owners.insert(
            Unprivileged, {Unprivileged, 100, QStringLiteral("someone"), QStringLiteral("users")});
        for (const RequestFacts &request : Requests) {
            if (request.changed)
                journalSignal(request.changed, request.signal);
        }
        QObject::connect(&controller, &DeveloperMode::operationsFinished, &controller,
                         [this] { journal.append(QStringLiteral("emit operationsFinished()")); });
    }

    RequestResult send(Request request, bool value, uint pid = Privileged, bool skipChecks = false)
    {
        return facts(request).send(controller, value, pid, skipChecks);
    }

    // What the getters report, in the order of the six query methods.
    QList<bool> reported() const { return reportedBy(controller); }

    // What the getter of `request` reports; false for a request without one.
    bool reported(Request request) const
    {
        const auto getter = facts(request).reported;
        return getter && (controller.*getter)();
    }

    // Set-up steps through the controller's own requests; each says whether it worked.
    bool enable()
    {
        // Pending means that the keys were trusted and the installation started. The fake then
        // emits the outcome directly, so the controller has handled it by the time
        // reportInstallation() returns and the getter can be read at once.
        if (send(SetEnabled, true) != Pending)
            return false;
        system->reportInstallation(true);
        return controller.isEnabled();
    }
    // A move of the debug trees home that the facade reports with `outcome`.
    bool moveHome(System::DebugMoveResult outcome)
    {
        // Returns true once the outcome has been delivered, whatever it was, so that failed moves
        // can be set up with it too. switchOn() checks the flag itself.
        if (send(SetHomeDebugEnabled, true) != Pending)
            return false;
        system->reportMove(outcome);
        return true;
    }
    bool switchOn(Request request)
    {
        // Home debug answers Pending and changes with the reported outcome, while the other
        // features answer Done at once. The getter has the last word, because a request can be
        // accepted without the feature reading as on.
        if (request == SetHomeDebugEnabled) {
            if (!moveHome(System::DebugMoveSucceeded))
                return false;
        } else if (send(request, true) != Done) {
            return false;
        }
        return reported(request);
    }
    // Developer mode enabled: where every feature request can pass.
    bool ready()
    {
        // The journal and the log are cleared after enabling, so a test that starts with ready()
        // compares just what its own requests cause.
        const bool ok = enable();
        forget();
        return ok;
    }
    void forget()
    {
        journal.clear();
        log.clear();
    }

private:
    void journalSignal(void (DeveloperMode::*signal)(bool), const char *name)
    {
        // A pointer to a signal carries no name, hence the separate text. The entry has the form
        // "emit validationEnabledChanged(true)"; the prefix "emit " is what systemCalls() uses to
        // leave signals out.
        QObject::connect(&controller, signal, &controller, [this, name](bool value) {
            journal.append(QStringLiteral("emit %1(%2)").arg(QLatin1String(name), flagText(value)));
        });
    }
};

// The first entry of every request that got as far as the privilege check. It is absent when the
// checks are skipped and when the gate refuses for a reason that comes before the caller's rights.
QString privilegeCall(uint pid)
{
    return QStringLiteral("isPrivilegedProcess(%1)").arg(pid);
}

// The settings write that records a change of `feature` under way, or clears it.
QString record(const char *feature, bool underWay)
{
    // For example, record("serviceBlocked", true) gives "set(changing/serviceBlocked, true)". The
    // group "changing" keeps these apart from the flags themselves, which are under
    // "developermode".
    return QStringLiteral("set(changing/%1, %2)").arg(QLatin1String(feature), flagText(underWay));
}

// A change of `feature` that can open something, as the controller brackets
// it: the record, and the flag stored as on before an opening, then `steps`;
// a failed opening takes the flag back.
QStringList recorded(const char *feature, bool value, const QStringList &steps, bool failed = false)
{
    // For a failed opening of remoteConnectionEnabled the result is: record true, flag true, the
    // steps, flag false. A failed closing has the record and the steps alone. Clearing the record
    // is not added here, so a caller that expects success puts it into `steps`.
    const QString flag = QStringLiteral("set(developermode/%1, true)").arg(QLatin1String(feature));
    QStringList calls{record(feature, true)};
    if (value)
        calls << flag;
    calls += steps;
    if (value && failed)
        calls << QString(flag).replace(QLatin1String("true"), QLatin1String("false"));
    return calls;
}

// The controller's retry of flags that the settings file missed, made to
// come at once instead of after a minute.
void retrySoon(DeveloperMode &controller)
{
    // The timer is found as a direct child of the controller, since it has no accessor.
    auto *retry = controller.findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(retry);
    // Setting the interval of a running timer starts it over with the new one, so the next try
    // comes after about 1 ms. It stays a repeating timer, which the last test relies on.
    retry->setInterval(1);
}

// The calls on the system facade among journal entries: no settings write, no signal.
QStringList systemCalls(const QStringList &entries)
{
    QStringList calls;
    for (const QString &entry : entries) {
        // The bracket in "set(" matters: it matches the settings writes but not facade calls such
        // as "setUnitEnabled(" or "setRemoteLoginEnabled(", which begin with the same letters.
        if (!entry.startsWith(QLatin1String("set(")) && !entry.startsWith(QLatin1String("emit ")))
            calls << entry;
    }
    return calls;
}

// The daemon's own constructor reads and writes the settings file under
// /var/lib: the tests that use it run only on a simulated device. The others
// use fakes alone, and run anywhere.
bool onSimulatedDevice()
{
    // Just the exact value "1" counts. The tests that write to /var/lib skip themselves otherwise,
    // so a run on a developer's own machine leaves its settings alone.
    return qgetenv("SIMDEVICE_ACTIVE") == "1";
}

// Drives a fresh controller into a state; false when a step did not work.
using Setup = bool (*)(Rig &rig);

} // namespace

// Lets a table column hold the function pointer in a QVariant. It has to stand at global scope,
// outside the unnamed namespace in which the alias is declared.
Q_DECLARE_METATYPE(Setup)

class TestDeveloperMode : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void starts_blocked_with_validation_on_and_reads_nothing();
    void loads_an_empty_store_as_a_first_start_once();
    void loads_flags_from_the_settings_file_data();
    void loads_flags_from_the_settings_file();
    void carries_out_a_request_whose_change_a_crash_cut_short_data();
    void carries_out_a_request_whose_change_a_crash_cut_short();
    void takes_damaged_flags_as_the_values_that_open_nothing_data();
    void takes_damaged_flags_as_the_values_that_open_nothing();

    void logs_every_request_before_the_gate_data();
    void logs_every_request_before_the_gate();
    void refuses_requests_at_the_gate_data();
    void refuses_requests_at_the_gate();
    void reports_every_error_with_its_message_data();
    void reports_every_error_with_its_message();
    void keeps_the_last_error_after_a_later_success();
    void skip_checks_bypasses_the_gate_data();
    void skip_checks_bypasses_the_gate();
    void logs_refusals_of_one_caller_once_a_second();

    void enabling_trusts_keys_installs_and_stays_on();
    void key_trust_failure_announces_false_and_starts_nothing();
    void installation_failure_leaves_developer_mode_off_and_can_be_retried();
    void disabling_a_disabled_device_changes_nothing();
    void skip_checks_lets_disabling_reinstall_on_an_enabled_device();

    void applies_feature_changes_in_the_safe_order_data();
    void applies_feature_changes_in_the_safe_order();
    void remote_connection_failure_keeps_the_flag_data();
    void remote_connection_failure_keeps_the_flag();
    void ui_auto_test_failure_rolls_the_unit_back_data();
    void ui_auto_test_failure_rolls_the_unit_back();
    void an_off_needs_no_developer_mode_and_shuts_the_door_data();
    void an_off_needs_no_developer_mode_and_shuts_the_door();
    void an_off_in_place_acts_only_where_the_flag_may_be_wrong_data();
    void an_off_in_place_acts_only_where_the_flag_may_be_wrong();
    void closes_at_start_the_doors_read_as_closed_data();
    void closes_at_start_the_doors_read_as_closed();
    void closing_a_door_passes_a_blocked_service();
    void validation_and_silent_installation_need_developer_mode_both_ways_data();
    void validation_and_silent_installation_need_developer_mode_both_ways();

    void home_debug_runs_one_move_at_a_time();
    void home_debug_in_place_moves_only_half_moved_trees_data();
    void home_debug_in_place_moves_only_half_moved_trees();
    void applies_the_move_outcome_data();
    void applies_the_move_outcome();
    void operations_finish_together_once();

    void blocking_masks_features_and_unblocking_restores_them();
    void blocking_with_nothing_to_mask_announces_nothing();
    void block_and_unblock_work_without_developer_mode();
    void unblock_waits_for_the_device_to_be_unlocked();
    void blocking_cancels_a_postponed_unblock();
    void warns_when_blocking_cannot_switch_remote_connection_data();
    void warns_when_blocking_cannot_switch_remote_connection();

    void a_change_that_cannot_be_stored_is_undone_data();
    void a_change_that_cannot_be_stored_is_undone();
    void a_switch_off_that_cannot_be_stored_stays_until_stored_data();
    void a_switch_off_that_cannot_be_stored_stays_until_stored();
    void enabling_that_cannot_be_stored_stays_and_is_stored_when_asked_again();
    void a_move_that_cannot_be_stored_stays_and_is_stored_when_asked_again();
    void a_postponed_unblock_that_cannot_be_stored_opens_nothing();
    void a_closing_change_not_stored_is_held_and_tried_again();
};

void TestDeveloperMode::initTestCase()
{
    // The wildcard covers "devmode" and its subcategories. The rollback of the ui auto test
    // service is logged at debug level, so its rows need these messages switched on.
    QLoggingCategory::setFilterRules(QStringLiteral("devmode*.debug=true"));
}

// Before its settings are loaded, the controller that takes collaborators
// is blocked with validation on.
void TestDeveloperMode::starts_blocked_with_validation_on_and_reads_nothing()
{
    QStringList journal;
    DeveloperMode controller(QSharedPointer<FakeSystem>::create(journal),
                             QSharedPointer<FakeSettings>::create(journal),
                             QSharedPointer<FakeKeyManager>::create(journal));
    QCOMPARE(journal, QStringList());
    QCOMPARE(reportedBy(controller), (QList<bool>{false, false, true, false, false, false}));
    QCOMPARE(controller.lastError(), 0);
    QCOMPARE(controller.lastErrorMessage(), QString());

    // Blocked, so feature requests are refused until it is unblocked.
    QCOMPARE(controller.setSilentInstallationEnabled(true, Privileged, false), Failed);
    QCOMPARE(controller.lastError(), int(ServiceBlocked));
}

// A device's first start hides the developer USB mode once per settings
// file; loading reads every flag and applies nothing else.
void TestDeveloperMode::loads_an_empty_store_as_a_first_start_once()
{
    QStringList journal;
    const auto system = QSharedPointer<FakeSystem>::create(journal);
    const auto settings = QSharedPointer<FakeSettings>::create(journal);
    const auto keys = QSharedPointer<FakeKeyManager>::create(journal);
    const QStringList reads{"get(developermode/enabled)",
                            "get(developermode/remoteConnectionEnabled)",
                            "get(developermode/validationEnabled)",
                            "get(developermode/silentInstallationEnabled)",
                            "get(developermode/homeDebugEnabled)",
                            "get(developermode/uiAutoTestsEnabled)",
                            "get(developermode/serviceBlocked)",
                            "get(changing/remoteConnectionEnabled)",
                            "get(changing/uiAutoTestsEnabled)",
                            "get(changing/serviceBlocked)",
                            "get(internal/initialized)"};

    DeveloperMode first(system, settings, keys);
    first.loadSettings();
    QCOMPARE(journal,
             (reads + QStringList{"initializeUsbModes()", "set(internal/initialized, true)"}));
    QCOMPARE(reportedBy(first), (QList<bool>{false, false, false, false, false, false}));
    QCOMPARE(first.lastError(), 0);

    journal.clear();
    DeveloperMode second(system, settings, keys);
    second.loadSettings();
    QCOMPARE(journal, reads);
}

void TestDeveloperMode::loads_flags_from_the_settings_file_data()
{
    // The raw text of the settings file; an empty value means that the file does not exist. The
    // second column has the order enabled, remote connection, validation, silent installation,
    // home debug, ui auto testing.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QList<bool>>("reported");

    QTest::newRow("no file") << QByteArray()
                             << QList<bool>{false, false, false, false, false, false};
    // Every stored flag is true, yet the block masks the features and just validation reads as on.
    QTest::newRow("blocked with everything on")
        << QByteArray("[developermode]\nenabled=true\nremoteConnectionEnabled=true\n"
                      "validationEnabled=true\nsilentInstallationEnabled=true\n"
                      "homeDebugEnabled=true\nuiAutoTestsEnabled=true\nserviceBlocked=true\n"
                      "[internal]\ninitialized=true\n")
        << QList<bool>{false, false, true, false, false, false};
    // Validation is off in the file but reads as on, because a block forces it. The group
    // "internal" is missing, so this start also counts as a first one.
    QTest::newRow("blocked with validation off")
        << QByteArray("[developermode]\nenabled=true\nvalidationEnabled=false\n"
                      "serviceBlocked=true\n")
        << QList<bool>{false, false, true, false, false, false};
    // Remote connection has no entry here and reads as off. The false under "internal" has the
    // same effect as an absent mark: the first-start step runs and stores true.
    QTest::newRow("texts and absent keys")
        << QByteArray("[developermode]\nenabled=true\nvalidationEnabled=false\n"
                      "silentInstallationEnabled=false\nhomeDebugEnabled=true\n"
                      "uiAutoTestsEnabled=true\nserviceBlocked=false\n"
                      "[internal]\ninitialized=false\n")
        << QList<bool>{true, false, false, false, true, true};
}

void TestDeveloperMode::loads_flags_from_the_settings_file()
{
    if (!onSimulatedDevice())
        QSKIP("reads the settings file: only on a simulated device (tests/device/simdevice)");
    QFETCH(QByteArray, file);
    QFETCH(QList<bool>, reported);

    const QString path = QStringLiteral("/var/lib/vestrand/vestrand.conf");
    QFile::remove(path);
    if (!file.isEmpty()) {
        QVERIFY(QDir().mkpath(QStringLiteral("/var/lib/vestrand")));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(file);
    }

    DeveloperMode controller(nullptr);
    QCOMPARE(reportedBy(controller), reported);
    QCOMPARE(controller.lastError(), 0);
    QCOMPARE(QSettings(path, QSettings::IniFormat).value("internal/initialized").toString(),
             QStringLiteral("true"));
}

void TestDeveloperMode::carries_out_a_request_whose_change_a_crash_cut_short_data()
{
    // The expected code also decides the expected result: NoError goes with Done, and any other
    // code with Failed.
    QTest::addColumn<int>("request");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("code");

    // The device has none of the peers: a request that is carried out fails
    // at its first step, one taken as in place succeeds.
    QTest::newRow("remote connection, no record")
        << int(SetRemoteConnectionEnabled) << QByteArray() << int(NoError);
    QTest::newRow("remote connection, cleared")
        << int(SetRemoteConnectionEnabled) << QByteArray("remoteConnectionEnabled=false")
        << int(NoError);
    // The flag is already true and true is asked for, so without the record nothing would be done.
    // The record makes the controller switch the device again, and the first step, the firewall,
    // fails for lack of a peer.
    QTest::newRow("remote connection, under way")
        << int(SetRemoteConnectionEnabled) << QByteArray("remoteConnectionEnabled=true")
        << int(RemoteConnectionChangeFailed);
    QTest::newRow("ui auto testing, under way")
        << int(SetAutoTestUiEnabled) << QByteArray("uiAutoTestsEnabled=true")
        << int(AutoTestServiceChangeFailed);
    // A record concerns its own feature alone. One left by the remote connection does not make ui
    // auto testing act again.
    QTest::newRow("ui auto testing, another feature under way")
        << int(SetAutoTestUiEnabled) << QByteArray("remoteConnectionEnabled=true") << int(NoError);
}

// The flags are on; a record left under [changing] makes the next request
// for the value in the flag act on the device. Construction itself applies
// nothing.
void TestDeveloperMode::carries_out_a_request_whose_change_a_crash_cut_short()
{
    if (!onSimulatedDevice())
        QSKIP("reads the settings file: only on a simulated device (tests/device/simdevice)");
    QFETCH(int, request);
    QFETCH(QByteArray, record);
    QFETCH(int, code);

    const QString path = QStringLiteral("/var/lib/vestrand/vestrand.conf");
    QVERIFY(QDir().mkpath(QStringLiteral("/var/lib/vestrand")));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Both flags are on, so either request asks for the value that is in place. An empty `record`
    // leaves a blank line, and the group "changing" without entries.
    out.write(
        "[changing]\n" + record +
        "\n[developermode]\nenabled=true\n"
        "remoteConnectionEnabled=true\nuiAutoTestsEnabled=true\n[internal]\ninitialized=true\n");
    out.close();

    DeveloperMode controller(nullptr);
    QCOMPARE(controller.lastError(), 0);
    // The checks are skipped, so the request needs no answer about the caller's rights and goes
    // straight to the change.
    const RequestResult result = request == SetRemoteConnectionEnabled
                                     ? controller.setRemoteConnectionEnabled(true, Privileged, true)
                                     : controller.setAutoTestUiEnabled(true, Privileged, true);
    QCOMPARE(int(result), code == NoError ? int(Done) : int(Failed));
    QCOMPARE(controller.lastError(), code);
    QFile::remove(path);
}

namespace {
// The flags in the order the controller reads them.
const QStringList FlagKeys = [] {
    QStringList keys;
    for (const RequestFacts &request : Requests)
        keys << QStringLiteral("developermode/%1").arg(QLatin1String(request.setting));
    return keys;
}();
} // namespace

void TestDeveloperMode::takes_damaged_flags_as_the_values_that_open_nothing_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<uint>("mode");
    QTest::addColumn<uint>("group");
    QTest::addColumn<QList<bool>>("reported");
    QTest::addColumn<QStringList>("damaged");

    const QStringList features = FlagKeys.mid(0, 6);
    const auto everyFeature = [&features](const char *value) {
        QByteArray file("[developermode]\n");
        for (const QString &key : features)
            file += key.section('/', 1).toLatin1() + '=' + value + '\n';
        return file + "serviceBlocked=false\n[internal]\ninitialized=true\n";
    };
    // The usual spellings, in any case, read as meant.
    for (const char *spelling : {"true", "True", "TRUE", "1", "yes", "On"}) {
        QTest::addRow("features \"%s\"", spelling)
            << everyFeature(spelling) << 0644u << 0u
            << QList<bool>{true, true, true, true, true, true} << QStringList();
    }
    for (const char *spelling : {"False", "0", "NO", "off"}) {
        QTest::addRow("features \"%s\"", spelling)
            << everyFeature(spelling) << 0644u << 0u
            << QList<bool>{false, false, false, false, false, false} << QStringList();
    }
    for (const char *damage : {"fa", "f", "tru", "garbage", "", "true, false", "2",
                               "@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x1)"}) {
        QTest::addRow("features \"%s\"", damage)
            << everyFeature(damage) << 0644u << 0u
            << QList<bool>{false, false, false, false, false, false} << features;
    }
    // Blocked is the safe side: it masks every feature.
    QTest::newRow("serviceBlocked \"garbage\"")
        << QByteArray(
               "[developermode]\nenabled=true\nremoteConnectionEnabled=true\n"
               "validationEnabled=false\nserviceBlocked=garbage\n[internal]\ninitialized=true\n")
        << 0644u << 0u << QList<bool>{false, false, true, false, false, false}
        << QStringList{"developermode/serviceBlocked"};
    const QByteArray everythingOn("[developermode]\nenabled=true\nremoteConnectionEnabled=true\n"
                                  "validationEnabled=false\nsilentInstallationEnabled=true\n"
                                  "homeDebugEnabled=true\nuiAutoTestsEnabled=true\n"
                                  "serviceBlocked=false\n[internal]\ninitialized=true\n");
    // Only root, or root's group, could have written it.
    QTest::newRow("group-writable file of root's group")
        << everythingOn << 0664u << 0u << QList<bool>{true, true, false, true, true, true}
        << QStringList();
    // A file that others than root could have written is damaged as a whole.
    QTest::newRow("world-writable file")
        << everythingOn << 0666u << 0u << QList<bool>{false, false, true, false, false, false}
        << FlagKeys + QStringList{"internal/initialized"};
    QTest::newRow("group-writable file of the users' group")
        << everythingOn << 0664u << 100u << QList<bool>{false, false, true, false, false, false}
        << FlagKeys + QStringList{"internal/initialized"};
}

// Each damaged flag is named in a warning and reads as the value that opens
// nothing, in memory only: the file stays as it was until a request stores
// a value of its own, and nothing holds the process for it. A damaged or
// untrusted "initialized" is no first start: the first-run step, which would
// write the file, does not run.
void TestDeveloperMode::takes_damaged_flags_as_the_values_that_open_nothing()
{
    if (!onSimulatedDevice())
        QSKIP("reads the settings file: only on a simulated device (tests/device/simdevice)");
    QFETCH(QByteArray, file);
    QFETCH(uint, mode);
    QFETCH(uint, group);
    QFETCH(QList<bool>, reported);
    QFETCH(QStringList, damaged);

    const QString path = QStringLiteral("/var/lib/vestrand/vestrand.conf");
    QVERIFY(QDir().mkpath(QStringLiteral("/var/lib/vestrand")));
    QFile::remove(path);
    {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
    }
    QCOMPARE(chmod(QFile::encodeName(path).constData(), mode), 0);
    QCOMPARE(chown(QFile::encodeName(path).constData(), 0, group), 0);
    struct stat before = {};
    QCOMPARE(stat(QFile::encodeName(path).constData(), &before), 0);

    LogRecorder log("devmode");
    DeveloperMode controller(nullptr);
    QCOMPARE(reportedBy(controller), reported);
    QStringList warnings;
    for (const QString &key : damaged) {
        const bool readAs = key == "developermode/serviceBlocked" || key == "internal/initialized";
        warnings << "warning: Damaged setting " + key + " read as " + flagText(readAs);
    }
    QCOMPARE(log.linesOf("warning").filter("Damaged setting"), warnings);
    QVERIFY(!controller.holdsUnstoredChange());

    // The retry of changes that missed the file has nothing to write.
    retrySoon(controller);
    QTest::qWait(50);
    QFile in(path);
    QVERIFY(in.open(QIODevice::ReadOnly));
    QCOMPARE(in.readAll(), file);
    struct stat after = {};
    QCOMPARE(stat(QFile::encodeName(path).constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QFile::remove(path);
}

void TestDeveloperMode::logs_every_request_before_the_gate_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<bool>("value");
    QTest::addColumn<QString>("line");

    for (int request = SetEnabled; request <= SetBlocked; ++request) {
        const RequestFacts &entry = facts(Request(request));
        QTest::addRow("%s on", entry.name) << request << true << QString::fromLatin1(entry.onLine);
        QTest::addRow("%s off", entry.name)
            << request << false << QString::fromLatin1(entry.offLine);
    }
}

void TestDeveloperMode::logs_every_request_before_the_gate()
{
    QFETCH(int, request);
    QFETCH(bool, value);
    QFETCH(QString, line);

    Rig rig;
    // Refused in every row, because the caller is unprivileged. The request still has to be the
    // first line of the log, ahead of the warning that explains the refusal.
    QCOMPARE(rig.send(Request(request), value, Unprivileged), Failed);
    QVERIFY(!rig.log.lines().isEmpty());
    QCOMPARE(rig.log.lines().first(), devmode("info", line));
}

void TestDeveloperMode::refuses_requests_at_the_gate_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<bool>("value");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<uint>("pid");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QStringList>("calls");

    const QString oneWay = QStringLiteral("Developer mode enabled, further changes are prohibited");
    const QString blockedWarning = QStringLiteral("Service blocked");
    // One line a warning.
    const QString denied = QStringLiteral("Access is not allowed for 2000\n") + CallerLine;
    const QString disabled = QStringLiteral("Developer mode disabled");
    const QStringList asked{privilegeCall(Unprivileged)};

    QTest::newRow("enable an enabled device")
        << int(SetEnabled) << true << true << false << Unprivileged
        << int(DeveloperModeAlreadyEnabled) << oneWay << QStringList();
    QTest::newRow("disable an enabled device")
        << int(SetEnabled) << false << true << false << Privileged
        << int(DeveloperModeAlreadyEnabled) << oneWay << QStringList();
    QTest::newRow("enable an enabled, blocked device")
        << int(SetEnabled) << true << true << true << Unprivileged
        << int(DeveloperModeAlreadyEnabled) << oneWay << QStringList();
    QTest::newRow("enable while blocked")
        << int(SetEnabled) << true << false << true << Unprivileged << int(ServiceBlocked)
        << blockedWarning << QStringList();
    QTest::newRow("enable, unprivileged") << int(SetEnabled) << true << false << false
                                          << Unprivileged << int(AccessDenied) << denied << asked;
    QTest::newRow("block, unprivileged") << int(SetBlocked) << true << false << false
                                         << Unprivileged << int(AccessDenied) << denied << asked;
    QTest::newRow("unblock, unprivileged") << int(SetBlocked) << false << true << true
                                           << Unprivileged << int(AccessDenied) << denied << asked;

    for (Request request : FeatureRequests) {
        // The value that would change the feature: every one starts off.
        const bool value = true;
        const char *name = requestName(request);
        QTest::addRow("%s while blocked, unprivileged", name)
            << int(request) << value << true << true << Unprivileged << int(ServiceBlocked)
            << blockedWarning << QStringList();
        QTest::addRow("%s while blocked, developer mode off", name)
            << int(request) << value << false << true << Privileged << int(ServiceBlocked)
            << blockedWarning << QStringList();
        QTest::addRow("%s unprivileged", name)
            << int(request) << value << true << false << Unprivileged << int(AccessDenied) << denied
            << asked;
        QTest::addRow("%s unprivileged, developer mode off", name)
            << int(request) << value << false << false << Unprivileged << int(AccessDenied)
            << denied << asked;
        // Only the way that opens needs developer mode.
        QTest::addRow("%s on with developer mode off", name)
            << int(request) << true << false << false << Privileged << int(DeveloperModeDisabled)
            << disabled << QStringList{privilegeCall(Privileged)};
    }
}

void TestDeveloperMode::refuses_requests_at_the_gate()
{
    QFETCH(int, request);
    QFETCH(bool, value);
    QFETCH(bool, enabled);
    QFETCH(bool, blocked);
    QFETCH(uint, pid);
    QFETCH(int, code);
    QFETCH(QString, warning);
    QFETCH(QStringList, calls);

    Rig rig;
    // Developer mode can only be enabled on an unblocked service.
    if (enabled)
        QVERIFY(rig.enable());
    if (blocked)
        QCOMPARE(rig.send(SetBlocked, true), Done);
    rig.forget();
    const QList<bool> before = rig.reported();

    QCOMPARE(rig.send(Request(request), value, pid), Failed);
    QCOMPARE(rig.controller.lastError(), code);
    QStringList warnings;
    for (const QString &line : warning.split(QLatin1Char('\n')))
        warnings << devmode("warning", line);
    QCOMPARE(rig.log.linesOf("warning"), warnings);
    QCOMPARE(rig.journal, calls);
    QCOMPARE(rig.reported(), before);
}

void TestDeveloperMode::reports_every_error_with_its_message_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // A function that brings a fresh rig to the failure in question. It returns false when a step
    // answered otherwise than planned, so a broken set-up is not taken for a wrong error code.
    QTest::addColumn<Setup>("setup");

    QTest::newRow("NoError") << int(NoError) << QString() << Setup([](Rig &) { return true; });
    QTest::newRow("DeveloperModeAlreadyEnabled")
        << int(DeveloperModeAlreadyEnabled) << "Once enabled developer mode can not be disabled"
        << Setup([](Rig &rig) { return rig.ready() && rig.send(SetEnabled, true) == Failed; });
    // A block works without developer mode, so this set-up needs no installation. The feature
    // request after it meets the block first.
    QTest::newRow("ServiceBlocked")
        << int(ServiceBlocked) << "Changes can not be done right now" << Setup([](Rig &rig) {
               return rig.send(SetBlocked, true) == Done &&
                      rig.send(SetValidationEnabled, true) == Failed;
           });
    // A fresh rig has developer mode off, and the default caller is privileged, so the last check
    // of the gate is the one that refuses.
    QTest::newRow("DeveloperModeDisabled")
        << int(DeveloperModeDisabled) << "Can not make changes while developer mode is disabled"
        << Setup([](Rig &rig) { return rig.send(SetValidationEnabled, true) == Failed; });
    QTest::newRow("AccessDenied") << int(AccessDenied) << "Access denied" << Setup([](Rig &rig) {
        return rig.send(SetEnabled, true, Unprivileged) == Failed;
    });
    // The request itself is answered with Pending; the error appears when the facade reports the
    // installation as failed.
    QTest::newRow("PackageInstallationFailed")
        << int(PackageInstallationFailed) << "Failed to install additional developer mode packages"
        << Setup([](Rig &rig) {
               if (rig.send(SetEnabled, true) != Pending)
                   return false;
               rig.system->reportInstallation(false);
               return true;
           });
    // The failing call can be registered before ready(), because enabling developer mode does not
    // touch the remote connection.
    QTest::newRow("RemoteConnectionChangeFailed")
        << int(RemoteConnectionChangeFailed) << "Failed to allow remote connections"
        << Setup([](Rig &rig) {
               rig.system->failing.insert("setRemoteConnectionsAllowed(true)");
               return rig.ready() && rig.send(SetRemoteConnectionEnabled, true) == Failed;
           });
    // Here the firewall step succeeds and the login service after it fails, which gives a code of
    // its own.
    QTest::newRow("RemoteLoginChangeFailed")
        << int(RemoteLoginChangeFailed) << "Failed to enable remote login" << Setup([](Rig &rig) {
               rig.system->failing.insert("setRemoteLoginEnabled(true)");
               return rig.ready() && rig.send(SetRemoteConnectionEnabled, true) == Failed;
           });
    QTest::newRow("DebugSymbolsMoveFailed")
        << int(DebugSymbolsMoveFailed) << "Failed to move debug symbols"
        << Setup([](Rig &rig) { return rig.ready() && rig.moveHome(System::DebugMoveFailed); });
    QTest::newRow("NotEnoughSpace")
        << int(NotEnoughSpace) << "Not enough space to move debug symbols back to root"
        << Setup([](Rig &rig) {
               return rig.ready() && rig.moveHome(System::DebugMoveNotEnoughSpace);
           });
    QTest::newRow("PublicKeysTrustFailed")
        << int(PublicKeysTrustFailed) << "Failed to add public keys to the trusted ones"
        << Setup([](Rig &rig) {
               rig.keys->failing.insert("trustPublicKeys()");
               return rig.send(SetEnabled, true) == Failed;
           });
    QTest::newRow("AutoTestServiceChangeFailed")
        << int(AutoTestServiceChangeFailed) << "Failed to change ui auto test service state"
        << Setup([](Rig &rig) {
               rig.system->failing.insert("setUnitEnabled(pravix-bridge.service, true)");
               return rig.ready() && rig.send(SetAutoTestUiEnabled, true) == Failed;
           });
    QTest::newRow("PreloadPermissionsFailed")
        << int(PreloadPermissionsFailed) << "Can not process preload permissions file"
        << Setup([](Rig &rig) {
               rig.system->failing.insert("setAutoTestPreload(true)");
               return rig.ready() && rig.send(SetAutoTestUiEnabled, true) == Failed;
           });
    // The failing entry belongs to the settings fake. An entry has to match the journal text in
    // full, so a write of false to the same key would still succeed.
    QTest::newRow("SettingsWriteFailed")
        << int(SettingsWriteFailed) << "Failed to store the setting" << Setup([](Rig &rig) {
               rig.settings->failing.insert("set(developermode/validationEnabled, true)");
               return rig.ready() && rig.send(SetValidationEnabled, true) == Failed;
           });
}

// Each code reached by the failure that sets it.
void TestDeveloperMode::reports_every_error_with_its_message()
{
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(Setup, setup);

    Rig rig;
    QVERIFY(setup(rig));
    QCOMPARE(rig.controller.lastError(), code);
    QCOMPARE(rig.controller.lastErrorMessage(), message);
}

void TestDeveloperMode::keeps_the_last_error_after_a_later_success()
{
    Rig rig;
    QVERIFY(rig.ready());
    // The one failure in this test. Of the requests after it, the first finds its value in place
    // and the second makes a change; both answer Done, and neither resets the error, so a client
    // has to go by the result and not by lastError().
    QCOMPARE(rig.send(SetValidationEnabled, false, Unprivileged), Failed);
    QCOMPARE(rig.send(SetValidationEnabled, false), Done);
    QCOMPARE(rig.send(SetRemoteConnectionEnabled, true), Done);
    QCOMPARE(rig.controller.lastError(), int(AccessDenied));
    QCOMPARE(rig.controller.lastErrorMessage(), QStringLiteral("Access denied"));
}

void TestDeveloperMode::skip_checks_bypasses_the_gate_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<bool>("value");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("calls");

    // No privilege check leads the expected calls in any of these rows. Enabling starts with the
    // keys, although the service is blocked and the caller unprivileged.
    QTest::newRow("enable") << int(SetEnabled) << true << int(Pending)
                            << QStringList{"trustPublicKeys()", "installDeveloperModePackages()"};
    // What is skipped is the gate and not the order of a change: the record and the flag are still
    // written before the system is switched.
    QTest::newRow("remote connection")
        << int(SetRemoteConnectionEnabled) << true << int(Done)
        << recorded("remoteConnectionEnabled", true,
                    {"setRemoteConnectionsAllowed(true)", "setRemoteLoginEnabled(true)",
                     record("remoteConnectionEnabled", false),
                     "emit remoteConnectionsAllowedChanged(true)"});
    QTest::newRow("validation") << int(SetValidationEnabled) << false << int(Done)
                                << QStringList{"set(developermode/validationEnabled, false)",
                                               "emit validationEnabledChanged(false)"};
    QTest::newRow("home debug") << int(SetHomeDebugEnabled) << true << int(Pending)
                                << QStringList{"moveDebugSymbols(true, false)"};
    // The lock of the device is asked about even with the checks skipped. As remote connection is
    // off and validation is on, there is nothing to open or announce, so just the flag is written.
    QTest::newRow("unblock") << int(SetBlocked) << false << int(Done)
                             << QStringList{"isDeviceUnlocked()",
                                            "set(developermode/serviceBlocked, false)"};
}

// Blocked, developer mode off and an unprivileged caller: the gate would refuse all.
void TestDeveloperMode::skip_checks_bypasses_the_gate()
{
    QFETCH(int, request);
    QFETCH(bool, value);
    QFETCH(int, result);
    QFETCH(QStringList, calls);

    Rig rig(BlockedWithValidationOn);
    QCOMPARE(int(rig.send(Request(request), value, Unprivileged, true)), result);
    QCOMPARE(rig.journal, calls);
    QCOMPARE(rig.controller.lastError(), 0);
    QCOMPARE(rig.log.linesOf("warning"), QStringList());
}

// A caller that floods the daemon with refused requests gets its first
// refusal of each second logged in full and the others counted.
void TestDeveloperMode::logs_refusals_of_one_caller_once_a_second()
{
    Rig rig;
    QVERIFY(rig.ready());
    for (int i = 0; i < 100; ++i)
        QCOMPARE(rig.send(SetRemoteConnectionEnabled, true, Unprivileged), Failed);
    // Another caller in the same second is logged in full, and so is an admitted request.
    QCOMPARE(rig.send(SetRemoteConnectionEnabled, true, Unprivileged + 1), Failed);
    QCOMPARE(rig.send(SetSilentInstallationEnabled, true), Done);
    const QString request = devmode("info", "Allowing remote connection");
    QCOMPARE(rig.log.lines(),
             (QStringList{request, devmode("warning", "Access is not allowed for 2000"),
                          devmode("warning", CallerLine), request,
                          devmode("warning", "Access is not allowed for 2001"),
                          devmode("warning", "Caller 2001 has no process: it ended, or its bus "
                                             "credentials did not match it"),
                          devmode("info", "Enabling silent installation")}));
    QCOMPARE(rig.controller.lastError(), int(AccessDenied));
    QCOMPARE(rig.journal.count(privilegeCall(Unprivileged)), 100);

    // Once the second is over: one line for the rest, then the next refusal in full.
    QTRY_COMPARE_WITH_TIMEOUT(rig.log.linesOf("warning").size(), 5, 3000);
    QCOMPARE(rig.log.lines().last(), devmode("warning", "99 more refused requests from 2000"));
    rig.forget();
    QCOMPARE(rig.send(SetRemoteConnectionEnabled, true, Unprivileged), Failed);
    QCOMPARE(rig.log.lines(),
             (QStringList{request, devmode("warning", "Access is not allowed for 2000"),
                          devmode("warning", CallerLine)}));
}

void TestDeveloperMode::enabling_trusts_keys_installs_and_stays_on()
{
    Rig rig;
    rig.forget();
    QSignalSpy enabledChanged(&rig.controller, &DeveloperMode::developerModeEnabledChanged);
    QSignalSpy finished(&rig.controller, &DeveloperMode::operationsFinished);

    // The keys are trusted before the installation starts. The flag is not written yet, since the
    // outcome is still open.
    QCOMPARE(rig.send(SetEnabled, true), Pending);
    QCOMPARE(rig.journal, (QStringList{privilegeCall(Privileged), "trustPublicKeys()",
                                       "installDeveloperModePackages()"}));
    // A second request while installing neither trusts the keys again nor restarts.
    QCOMPARE(rig.send(SetEnabled, true), Done);
    // Three entries from the first request and one privilege check from the second, which is
    // answered with Done although the installation is still running.
    QCOMPARE(rig.journal.size(), 4);
    QVERIFY(!rig.controller.isEnabled());
    QCOMPARE(enabledChanged.count(), 0);
    rig.forget();

    rig.system->reportInstallation(true);
    // The order of a successful end: the flag is stored, then the change is announced, and the end
    // of the operations comes last, so whoever waits for that signal finds everything settled.
    QCOMPARE(rig.journal,
             (QStringList{"set(developermode/enabled, true)",
                          "emit developerModeEnabledChanged(true)", "emit operationsFinished()"}));
    QVERIFY(rig.controller.isEnabled());
    QCOMPARE(enabledChanged.count(), 1);
    QCOMPARE(finished.count(), 1);

    // The operation is over: a late report reaches nobody.
    rig.system->reportInstallation(false);
    QCOMPARE(enabledChanged.count(), 1);
    QCOMPARE(rig.controller.lastError(), 0);

    // One way: neither direction is accepted any more.
    QCOMPARE(rig.send(SetEnabled, false), Failed);
    // Both directions are refused even for the privileged caller, as the enabled state is looked
    // at before the rights.
    QCOMPARE(rig.send(SetEnabled, true), Failed);
    QCOMPARE(rig.controller.lastError(), int(DeveloperModeAlreadyEnabled));
    QVERIFY(rig.controller.isEnabled());
}

void TestDeveloperMode::key_trust_failure_announces_false_and_starts_nothing()
{
    Rig rig;
    rig.forget();
    rig.keys->failing.insert("trustPublicKeys()");
    QSignalSpy enabledChanged(&rig.controller, &DeveloperMode::developerModeEnabledChanged);
    QSignalSpy finished(&rig.controller, &DeveloperMode::operationsFinished);

    QCOMPARE(rig.send(SetEnabled, true), Failed);
    QCOMPARE(rig.controller.lastError(), int(PublicKeysTrustFailed));
    // The flag was false before and still is, so the signal tells the outcome of the attempt
    // rather than a change.
    QCOMPARE(enabledChanged.count(), 1);
    QCOMPARE(enabledChanged.first().first().toBool(), false);
    // The installation is not started, and operationsFinished() is missing because no operation
    // had begun.
    QCOMPARE(rig.journal, (QStringList{privilegeCall(Privileged), "trustPublicKeys()",
                                       "emit developerModeEnabledChanged(false)"}));

    // Nothing is listening for an installation, and no operation was recorded.
    rig.system->reportInstallation(true);
    QVERIFY(!rig.controller.isEnabled());
    QCOMPARE(finished.count(), 0);

    // A new request starts over with the keys.
    rig.keys->failing.clear();
    rig.forget();
    QCOMPARE(rig.send(SetEnabled, true), Pending);
    QCOMPARE(rig.journal, (QStringList{privilegeCall(Privileged), "trustPublicKeys()",
                                       "installDeveloperModePackages()"}));
}

void TestDeveloperMode::installation_failure_leaves_developer_mode_off_and_can_be_retried()
{
    Rig rig;
    QSignalSpy enabledChanged(&rig.controller, &DeveloperMode::developerModeEnabledChanged);
    QSignalSpy finished(&rig.controller, &DeveloperMode::operationsFinished);
    QCOMPARE(rig.send(SetEnabled, true), Pending);
    rig.forget();

    rig.system->reportInstallation(false);
    // No settings write appears: a failed installation leaves the store alone and ends the
    // operation.
    QCOMPARE(rig.journal,
             (QStringList{"emit developerModeEnabledChanged(false)", "emit operationsFinished()"}));
    QCOMPARE(rig.controller.lastError(), int(PackageInstallationFailed));
    QVERIFY(!rig.controller.isEnabled());
    // The key is absent, not merely false: nothing about enabling has reached the store.
    QVERIFY(!rig.settings->values.contains(Settings::EnabledKey));

    // The retry connects afresh: its outcome is announced exactly once.
    rig.forget();
    QCOMPARE(rig.send(SetEnabled, true), Pending);
    QCOMPARE(rig.journal, (QStringList{privilegeCall(Privileged), "trustPublicKeys()",
                                       "installDeveloperModePackages()"}));
    rig.system->reportInstallation(true);
    QVERIFY(rig.controller.isEnabled());
    // One announcement for the failure and one for the success. Had the connection of the first
    // attempt been left in place, the second report would have been handled twice.
    QCOMPARE(enabledChanged.count(), 2);
    QCOMPARE(enabledChanged.last().first().toBool(), true);
    QCOMPARE(finished.count(), 2);
}

void TestDeveloperMode::disabling_a_disabled_device_changes_nothing()
{
    Rig rig;
    rig.forget();
    // The gate lets the request pass, as developer mode is not enabled, and then there is nothing
    // to change: no write, no signal, no error.
    QCOMPARE(rig.send(SetEnabled, false), Done);
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)});
    QCOMPARE(rig.controller.lastError(), 0);
}

void TestDeveloperMode::skip_checks_lets_disabling_reinstall_on_an_enabled_device()
{
    Rig rig;
    QVERIFY(rig.ready());
    // With the checks skipped on an enabled device, asking for false runs the same steps as asking
    // for true: keys, then installation. Developer mode is on when they are done.
    QCOMPARE(rig.send(SetEnabled, false, Privileged, true), Pending);
    QCOMPARE(rig.journal, (QStringList{"trustPublicKeys()", "installDeveloperModePackages()"}));
    rig.system->reportInstallation(true);
    QVERIFY(rig.controller.isEnabled());
}

void TestDeveloperMode::applies_feature_changes_in_the_safe_order_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<bool>("value");
    QTest::addColumn<QStringList>("calls");

    for (bool value : {true, false}) {
        const QString v = flagText(value);
        for (Request request : {SetRemoteConnectionEnabled, SetValidationEnabled,
                                SetSilentInstallationEnabled, SetAutoTestUiEnabled}) {
            const RequestFacts &entry = facts(request);
            const QString flag = storing(request, value);
            const QString announced =
                QStringLiteral("emit %1(%2)").arg(QLatin1String(entry.signal), v);
            // A flag without steps is only stored; the steps of a door run
            // inside its recorded change.
            const QStringList calls =
                entry.steps.isEmpty()
                    ? QStringList{flag, announced}
                    : recorded(entry.setting, value,
                               steps(request, value) + (value ? QStringList() : QStringList{flag}) +
                                   QStringList{record(entry.setting, false), announced});
            QTest::addRow("%s %s", entry.name, qPrintable(v)) << int(request) << value << calls;
        }
    }
}

// Inside a recorded change, an opening stores its flag before the system
// opens anything and a closing after the system closed; then the record is
// cleared and the signal sent. Flags that open nothing: the key, then the signal.
void TestDeveloperMode::applies_feature_changes_in_the_safe_order()
{
    QFETCH(int, request);
    QFETCH(bool, value);
    QFETCH(QStringList, calls);

    Rig rig;
    QVERIFY(rig.ready());
    if (rig.reported(Request(request)) == value)
        QCOMPARE(rig.send(Request(request), !value), Done);
    rig.forget();

    QCOMPARE(rig.send(Request(request), value), Done);
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)} + calls);
    QCOMPARE(rig.reported(Request(request)), value);

    // The value is in place now, its flag stored and no change under way:
    // nothing is called, written or emitted, an off included.
    rig.forget();
    QCOMPARE(rig.send(Request(request), value), Done);
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)});
    QCOMPARE(rig.controller.lastError(), 0);
}

void TestDeveloperMode::remote_connection_failure_keeps_the_flag_data()
{
    QTest::addColumn<bool>("value");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QStringList>("calls");

    // The first step fails, so the login service is not called at all.
    QTest::newRow("firewall, allowing")
        << true << "setRemoteConnectionsAllowed(true)" << int(RemoteConnectionChangeFailed)
        << "Failed to allow remote login" << QStringList{"setRemoteConnectionsAllowed(true)"};
    QTest::newRow("firewall, prohibiting")
        << false << "setRemoteConnectionsAllowed(false)" << int(RemoteConnectionChangeFailed)
        << "Failed to prohibit remote login" << QStringList{"setRemoteConnectionsAllowed(false)"};
    // The firewall is already open when the login service fails, and no call closes it again in
    // this request. The record that stays behind makes the next request do so.
    QTest::newRow("remote login, enabling")
        << true << "setRemoteLoginEnabled(true)" << int(RemoteLoginChangeFailed)
        << "Failed to enable remote login service"
        << QStringList{"setRemoteConnectionsAllowed(true)", "setRemoteLoginEnabled(true)"};
    QTest::newRow("remote login, disabling")
        << false << "setRemoteLoginEnabled(false)" << int(RemoteLoginChangeFailed)
        << "Failed to disable remote login service"
        << QStringList{"setRemoteConnectionsAllowed(false)", "setRemoteLoginEnabled(false)"};
}

void TestDeveloperMode::remote_connection_failure_keeps_the_flag()
{
    QFETCH(bool, value);
    QFETCH(QString, failing);
    QFETCH(int, code);
    QFETCH(QString, warning);
    QFETCH(QStringList, calls);

    Rig rig;
    QVERIFY(rig.ready());
    if (!value)
        QVERIFY(rig.switchOn(SetRemoteConnectionEnabled));
    rig.forget();
    rig.system->failing.insert(failing);

    QCOMPARE(rig.send(SetRemoteConnectionEnabled, value), Failed);
    QCOMPARE(rig.controller.lastError(), code);
    QCOMPARE(rig.log.linesOf("warning"), QStringList{devmode("warning", warning)});
    // The record is not cleared and no signal is sent. After a failed opening the flag is written
    // back to false; after a failed closing it was not written yet and is still true.
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)} +
                              recorded("remoteConnectionEnabled", value, calls, true));
    QCOMPARE(rig.controller.isRemoteConnectionEnabled(), !value);

    // The change is still recorded as under way: a request for the value in
    // the flag is carried out, and closes what the failed opening left open.
    rig.system->failing.clear();
    rig.forget();
    // Asks for the value that the getter already reports. Without the record an on would do
    // nothing here; with it both steps run again and bring the system in line with the flag.
    QCOMPARE(rig.send(SetRemoteConnectionEnabled, !value), Done);
    QVERIFY(rig.journal.contains("setRemoteConnectionsAllowed(" + flagText(!value) + ")"));
    QVERIFY(rig.journal.contains("setRemoteLoginEnabled(" + flagText(!value) + ")"));
    // The clearing of the record is the last entry: no signal follows, because the reported value
    // did not change.
    QCOMPARE(rig.journal.last(), record("remoteConnectionEnabled", false));
    QCOMPARE(rig.controller.isRemoteConnectionEnabled(), !value);
}

void TestDeveloperMode::ui_auto_test_failure_rolls_the_unit_back_data()
{
    QTest::addColumn<bool>("value");
    QTest::addColumn<QStringList>("failing");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("debug");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("debugLogging");

    const QString on = QStringLiteral("setUnitEnabled(pravix-bridge.service, true)");
    const QString off = QStringLiteral("setUnitEnabled(pravix-bridge.service, false)");
    const QString done = devmode("debug", "Auto test service rollback done");
    const QString failed = devmode("debug", "Auto test service rollback failed");

    // When the unit itself cannot be switched there is nothing to take back: the preload file is
    // not touched, and no rollback is logged.
    QTest::newRow("unit, enabling") << true << QStringList{on} << int(AutoTestServiceChangeFailed)
                                    << QStringList() << QStringList{on} << true;
    QTest::newRow("unit, disabling")
        << false << QStringList{off} << int(AutoTestServiceChangeFailed) << QStringList()
        << QStringList{off} << true;
    // The unit is on when the preload step fails, so it is switched off again. The error code
    // names the step that failed, not the rollback.
    QTest::newRow("preload, enabling, rolled back")
        << true << QStringList{"setAutoTestPreload(true)"} << int(PreloadPermissionsFailed)
        << QStringList{done} << QStringList{on, "setAutoTestPreload(true)", off} << true;
    // Both the preload step and the rollback fail. The result and the code are the same as with a
    // working rollback; just the debug line differs.
    QTest::newRow("preload, enabling, rollback fails")
        << true << QStringList{"setAutoTestPreload(true)", off} << int(PreloadPermissionsFailed)
        << QStringList{failed} << QStringList{on, "setAutoTestPreload(true)", off} << true;
    // The rollback goes to the opposite of the value asked for: after a failed switching off, the
    // unit is started again and the flag stays on.
    QTest::newRow("preload, disabling, rolled back")
        << false << QStringList{"setAutoTestPreload(false)"} << int(PreloadPermissionsFailed)
        << QStringList{done} << QStringList{off, "setAutoTestPreload(false)", on} << true;
    // The rollback does not hang on the log line being produced.
    QTest::newRow("preload, enabling, debug log off")
        << true << QStringList{"setAutoTestPreload(true)"} << int(PreloadPermissionsFailed)
        << QStringList() << QStringList{on, "setAutoTestPreload(true)", off} << false;
}

void TestDeveloperMode::ui_auto_test_failure_rolls_the_unit_back()
{
    QFETCH(bool, value);
    QFETCH(QStringList, failing);
    QFETCH(int, code);
    QFETCH(QStringList, debug);
    QFETCH(QStringList, calls);
    QFETCH(bool, debugLogging);

    Rig rig;
    QVERIFY(rig.ready());
    if (!value)
        QVERIFY(rig.switchOn(SetAutoTestUiEnabled));
    rig.forget();
    for (const QString &entry : failing)
        rig.system->failing.insert(entry);

    RequestResult result;
    if (debugLogging) {
        result = rig.send(SetAutoTestUiEnabled, value);
    } else {
        // Lives for the request alone. The recorder then sees no debug line, while the expected
        // calls still include the rollback.
        DevmodeDebugOff off;
        result = rig.send(SetAutoTestUiEnabled, value);
    }
    QCOMPARE(result, Failed);
    QCOMPARE(rig.controller.lastError(), code);
    // The rollback of the unit is among the steps, so for an opening it comes before the flag is
    // written back to false.
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)} +
                              recorded("uiAutoTestsEnabled", value, calls, true));
    QCOMPARE(rig.log.linesOf("debug"), debug);
    QCOMPARE(rig.log.linesOf("warning"), QStringList());
    QCOMPARE(rig.controller.isAutoTestUiEnabled(), !value);
}

void TestDeveloperMode::an_off_needs_no_developer_mode_and_shuts_the_door_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<bool>("value");
    QTest::addColumn<bool>("treesInPlace");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("calls");

    // The flags of the doors are missing from the file, as after a lost one:
    // the off acts, and stores the flag.
    for (Request door : {SetRemoteConnectionEnabled, SetAutoTestUiEnabled}) {
        QTest::addRow("%s off", requestName(door))
            << int(door) << false << true << int(Done)
            << steps(door, false) + QStringList{storing(door, false)};
    }
    QTest::newRow("home debug off")
        << int(SetHomeDebugEnabled) << false << true << int(Done) << QStringList();
    QTest::newRow("home debug off, trees half moved")
        << int(SetHomeDebugEnabled) << false << false << int(Pending)
        << QStringList{"moveDebugSymbols(false, false)"};
}

// Developer mode reads as off, as after a lost settings file, while the flags
// read as off too: an off still shuts what it is about, and is not refused.
void TestDeveloperMode::an_off_needs_no_developer_mode_and_shuts_the_door()
{
    QFETCH(int, request);
    QFETCH(bool, value);
    QFETCH(bool, treesInPlace);
    QFETCH(int, result);
    QFETCH(QStringList, calls);

    // Developer mode is not enabled on this rig; that is the point of the test. Validation is
    // stored as on, which gives its row something to switch off.
    Rig rig(ValidationOn);
    rig.system->debugTreesLaidOut = treesInPlace;
    rig.forget();

    QCOMPARE(int(rig.send(Request(request), value)), result);
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)} + calls);
    QCOMPARE(rig.controller.lastError(), 0);
    QCOMPARE(rig.log.linesOf("warning"), QStringList());
    // The way that opens still needs developer mode.
    QCOMPARE(rig.send(Request(request), !value), Failed);
    QCOMPARE(rig.controller.lastError(), int(DeveloperModeDisabled));
}

// Validation and silent installation close no door (a blocked service
// reports validation on): without developer mode both ways are refused.
void TestDeveloperMode::validation_and_silent_installation_need_developer_mode_both_ways_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<bool>("value");

    for (Request request : {SetValidationEnabled, SetSilentInstallationEnabled}) {
        for (bool value : {true, false})
            QTest::addRow("%s %s", requestName(request), value ? "on" : "off")
                << int(request) << value;
    }
}

void TestDeveloperMode::validation_and_silent_installation_need_developer_mode_both_ways()
{
    QFETCH(int, request);
    QFETCH(bool, value);

    // The file says the opposite of the request: it would be a change.
    Rig rig(Stored{{Settings::ValidationEnabledKey, !value},
                   {Settings::SilentInstallationEnabledKey, !value}});
    QCOMPARE(rig.send(Request(request), value), Failed);
    QCOMPARE(rig.controller.lastError(), int(DeveloperModeDisabled));
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)});
    QCOMPARE(rig.log.linesOf("warning"),
             QStringList{devmode("warning", "Developer mode disabled")});
}

namespace {
// Why an off of a door in place may or may not act on the device.
enum OffInPlace {
    CleanFlag,
    ChangeUnderWay,
    MissingFlag,
    DamagedFlag,
    UntrustedFile,
};

// The settings of a device with developer mode on and the flags of `doors`
// stored off, as `situation` finds them (a change under way is the caller's
// to record; an untrusted file is untrust()'s).
Stored doorsStoredOff(const QList<Settings::Key> &doors, int situation)
{
    Stored stored{{Settings::EnabledKey, true}};
    for (const Settings::Key door : doors) {
        if (situation == DamagedFlag)
            stored.insert(door, QStringLiteral("garbage"));
        else if (situation != MissingFlag)
            stored.insert(door, false);
    }
    return stored;
}

// Reloads the rig's settings from a file that is not root's alone.
void untrust(Rig &rig)
{
    for (int each = Settings::EnabledKey; each <= Settings::ServiceBlockedChangingKey; ++each)
        rig.settings->values.insert(each, QVariant::fromValue(Settings::Untrusted()));
    rig.controller.loadSettings();
    rig.forget();
}
} // namespace

void TestDeveloperMode::an_off_in_place_acts_only_where_the_flag_may_be_wrong_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("situation");
    QTest::addColumn<bool>("acts");
    // Whether the flag is stored as off once the off went through.
    QTest::addColumn<bool>("storesFlag");

    for (Request request : {SetRemoteConnectionEnabled, SetAutoTestUiEnabled}) {
        const char *name = requestName(request);
        QTest::addRow("%s, stored off", name) << int(request) << int(CleanFlag) << false << false;
        QTest::addRow("%s, change under way", name)
            << int(request) << int(ChangeUnderWay) << true << false;
        QTest::addRow("%s, flag missing", name) << int(request) << int(MissingFlag) << true << true;
        QTest::addRow("%s, flag damaged", name) << int(request) << int(DamagedFlag) << true << true;
        // Nothing is written into a file that is not root's alone.
        QTest::addRow("%s, file untrusted", name)
            << int(request) << int(UntrustedFile) << true << false;
    }
}

// An off of a door whose flag reads off calls nothing, unless there is a
// reason to think that the door may be open all the same; once such an off
// went through, the next one calls nothing either.
void TestDeveloperMode::an_off_in_place_acts_only_where_the_flag_may_be_wrong()
{
    QFETCH(int, request);
    QFETCH(int, situation);
    QFETCH(bool, acts);
    QFETCH(bool, storesFlag);

    const RequestFacts &door = facts(Request(request));
    Stored stored = doorsStoredOff({door.key}, situation);
    if (situation == ChangeUnderWay)
        stored.insert(request == SetRemoteConnectionEnabled ? Settings::RemoteConnectionChangingKey
                                                            : Settings::AutoTestUiChangingKey,
                      true);
    Rig rig(stored);
    if (situation == UntrustedFile)
        untrust(rig);

    QCOMPARE(rig.send(Request(request), false), Done);
    QStringList calls{privilegeCall(Privileged)};
    if (acts)
        calls += steps(Request(request), false);
    if (situation == ChangeUnderWay)
        calls << record(door.setting, false);
    if (storesFlag)
        calls << storing(Request(request), false);
    QCOMPARE(rig.journal, calls);
    QCOMPARE(rig.log.linesOf("info").filter("Closing although the setting reads off").size(),
             int(acts));
    QCOMPARE(rig.controller.lastError(), 0);

    rig.forget();
    QCOMPARE(rig.send(Request(request), false), Done);
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)});
}

void TestDeveloperMode::closes_at_start_the_doors_read_as_closed_data()
{
    QTest::addColumn<int>("situation");
    QTest::addColumn<bool>("closes");

    QTest::newRow("stored off") << int(CleanFlag) << false;
    QTest::newRow("flag missing, a first start") << int(MissingFlag) << false;
    QTest::newRow("flag damaged") << int(DamagedFlag) << true;
    QTest::newRow("file untrusted") << int(UntrustedFile) << true;
}

// A door whose flag was read damaged or untrusted is closed on the device at
// start, before any request: the value read is applied, not only reported.
// The closing asks nothing of the gate, which an untrusted file reads as
// blocked, writes nothing and runs once; it keeps no error, and the next off
// request still acts, as the flag stays in doubt.
void TestDeveloperMode::closes_at_start_the_doors_read_as_closed()
{
    QFETCH(int, situation);
    QFETCH(bool, closes);

    Rig rig(doorsStoredOff({Settings::RemoteConnectionEnabledKey, Settings::UiAutoTestsEnabledKey},
                           situation));
    if (situation == UntrustedFile)
        untrust(rig);

    rig.system->failing.insert(QStringLiteral("setRemoteLoginEnabled(false)"));
    rig.controller.closeDoorsReadAsClosed();
    const QStringList closed =
        steps(SetRemoteConnectionEnabled, false) + steps(SetAutoTestUiEnabled, false);
    QCOMPARE(rig.journal, closes ? closed : QStringList());
    QCOMPARE(
        rig.log.linesOf("warning").filter("Failed to disable remote login while starting").size(),
        int(closes));
    QCOMPARE(rig.controller.lastError(), 0);

    rig.forget();
    rig.controller.closeDoorsReadAsClosed();
    QCOMPARE(rig.journal, QStringList());
}

// Closing a door asks for privilege only: a blocked service closes it too,
// so that an untrusted settings file (read as blocked) cannot keep port 22
// open. The closing is stored, so an unblock does not open it again; what
// the getters report does not change, so nothing is announced.
void TestDeveloperMode::closing_a_door_passes_a_blocked_service()
{
    Rig rig(Stored{{Settings::EnabledKey, true},
                   {Settings::RemoteConnectionEnabledKey, true},
                   {Settings::UiAutoTestsEnabledKey, true},
                   {Settings::ServiceBlockedKey, true}});

    QCOMPARE(rig.send(SetRemoteConnectionEnabled, false), Done);
    QCOMPARE(rig.send(SetAutoTestUiEnabled, false), Done);
    QCOMPARE(rig.journal,
             (QStringList{
                 privilegeCall(Privileged), record("remoteConnectionEnabled", true),
                 "setRemoteConnectionsAllowed(false)", "setRemoteLoginEnabled(false)",
                 "set(developermode/remoteConnectionEnabled, false)",
                 record("remoteConnectionEnabled", false), privilegeCall(Privileged),
                 record("uiAutoTestsEnabled", true), "setUnitEnabled(pravix-bridge.service, false)",
                 "setAutoTestPreload(false)", "set(developermode/uiAutoTestsEnabled, false)",
                 record("uiAutoTestsEnabled", false)}));
    QCOMPARE(rig.controller.lastError(), 0);

    // Opening, and an unprivileged closing, are refused as before.
    for (Request request : {SetRemoteConnectionEnabled, SetAutoTestUiEnabled}) {
        QCOMPARE(rig.send(request, true), Failed);
        QCOMPARE(rig.controller.lastError(), int(ServiceBlocked));
        QCOMPARE(rig.send(request, false, Unprivileged), Failed);
        QCOMPARE(rig.controller.lastError(), int(AccessDenied));
    }

    rig.forget();
    QCOMPARE(rig.send(SetBlocked, false), Done);
    QCOMPARE(rig.journal.filter("setRemote"), QStringList());
    QCOMPARE(rig.reported(), (QList<bool>{true, false, false, false, false, false}));
}

void TestDeveloperMode::home_debug_runs_one_move_at_a_time()
{
    Rig rig;
    QVERIFY(rig.ready());
    QSignalSpy changed(&rig.controller, &DeveloperMode::homeDebugEnabledChanged);

    // These calls go to the controller directly, because send() has no parameter for force.
    QCOMPARE(rig.controller.setHomeDebugEnabled(true, false, Privileged, false), Pending);
    // Another request while moving is not queued and keeps the running force flag.
    QCOMPARE(rig.controller.setHomeDebugEnabled(true, true, Privileged, false), Done);
    // Of the second request just the privilege check is seen. It is answered with Done while the
    // first move is still running, and the flag does not change before the outcome is reported.
    QCOMPARE(rig.journal, (QStringList{privilegeCall(Privileged), "moveDebugSymbols(true, false)",
                                       privilegeCall(Privileged)}));
    QVERIFY(!rig.controller.isHomeDebugEnabled());
    QCOMPARE(changed.count(), 0);
    rig.forget();

    rig.system->reportMove(System::DebugMoveSucceeded);
    // The same end as for an installation: store, announce, finish.
    QCOMPARE(rig.journal,
             (QStringList{"set(developermode/homeDebugEnabled, true)",
                          "emit homeDebugEnabledChanged(true)", "emit operationsFinished()"}));
    QVERIFY(rig.controller.isHomeDebugEnabled());

    // Finished: a stray report changes nothing.
    rig.forget();
    rig.system->reportMove(System::DebugMoveSucceeded);
    QCOMPARE(rig.journal, QStringList());
    QVERIFY(rig.controller.isHomeDebugEnabled());

    // Back to root, with this request's force flag.
    QCOMPARE(rig.controller.setHomeDebugEnabled(false, true, Privileged, false), Pending);
    QCOMPARE(rig.journal,
             (QStringList{privilegeCall(Privileged), "moveDebugSymbols(false, true)"}));
}

void TestDeveloperMode::home_debug_in_place_moves_only_half_moved_trees_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("treesInPlace");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("off, trees at root") << false << true << QStringList();
    QTest::newRow("on, trees at home") << true << true << QStringList();
    // The move goes to the side that the flag names, here back to root. The second argument is the
    // force flag of the request, which the test sets to true.
    QTest::newRow("off, trees half way home")
        << false << false << QStringList{"moveDebugSymbols(false, true)"};
    QTest::newRow("on, trees half way back")
        << true << false << QStringList{"moveDebugSymbols(true, true)"};
}

void TestDeveloperMode::home_debug_in_place_moves_only_half_moved_trees()
{
    QFETCH(bool, enabled);
    QFETCH(bool, treesInPlace);
    QFETCH(QStringList, calls);

    Rig rig;
    QVERIFY(rig.ready());
    if (enabled) {
        QCOMPARE(rig.send(SetHomeDebugEnabled, true), Pending);
        rig.system->reportMove(System::DebugMoveSucceeded);
    }
    // Changed after the set-up: the trees count as laid out while home debug is being switched on,
    // and just the request under test finds them half moved.
    rig.system->debugTreesLaidOut = treesInPlace;
    rig.forget();

    // Asks for the value that the flag already has, so the answer depends on the trees alone.
    QCOMPARE(rig.controller.setHomeDebugEnabled(enabled, true, Privileged, false),
             calls.isEmpty() ? Done : Pending);
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)} + calls);
    if (calls.isEmpty())
        return;
    // The move that puts the trees right keeps the value.
    rig.forget();
    rig.system->reportMove(System::DebugMoveSucceeded);
    // The flag is written and announced although its value is the same as before; the outcome of a
    // move is handled alike whether or not the flag changes.
    QCOMPARE(rig.journal,
             (QStringList{
                 QStringLiteral("set(developermode/homeDebugEnabled, %1)").arg(flagText(enabled)),
                 QStringLiteral("emit homeDebugEnabledChanged(%1)").arg(flagText(enabled)),
                 "emit operationsFinished()"}));
    QCOMPARE(rig.controller.isHomeDebugEnabled(), enabled);
    QCOMPARE(rig.controller.lastError(), 0);
}

void TestDeveloperMode::applies_the_move_outcome_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("calls");

    // Every row starts with LastError 4 from an earlier refusal.
    QTest::newRow("succeeded clears the error")
        << int(System::DebugMoveSucceeded) << int(NoError)
        << QStringList{"set(developermode/homeDebugEnabled, true)",
                       "emit homeDebugEnabledChanged(true)", "emit operationsFinished()"};
    // A failed move writes nothing and announces false, the value that the flag still has.
    QTest::newRow("failed") << int(System::DebugMoveFailed) << int(DebugSymbolsMoveFailed)
                            << QStringList{"emit homeDebugEnabledChanged(false)",
                                           "emit operationsFinished()"};
    QTest::newRow("not enough space")
        << int(System::DebugMoveNotEnoughSpace) << int(NotEnoughSpace)
        << QStringList{"emit homeDebugEnabledChanged(false)", "emit operationsFinished()"};
    // A number outside the known outcomes is handled as not succeeded, but it sets no code of its
    // own, so the AccessDenied of the earlier refusal remains.
    QTest::newRow("unknown outcome")
        << 7 << int(AccessDenied)
        << QStringList{"emit homeDebugEnabledChanged(false)", "emit operationsFinished()"};
}

void TestDeveloperMode::applies_the_move_outcome()
{
    QFETCH(int, state);
    QFETCH(int, code);
    QFETCH(QStringList, calls);

    Rig rig;
    QVERIFY(rig.ready());
    // Leaves AccessDenied as the last error, so the row of the successful move can show that it is
    // cleared, and the others which code replaces it.
    QCOMPARE(rig.send(SetHomeDebugEnabled, true, Unprivileged), Failed);
    QCOMPARE(rig.send(SetHomeDebugEnabled, true), Pending);
    rig.forget();

    rig.system->reportMove(System::DebugMoveResult(state));
    QCOMPARE(rig.journal, calls);
    QCOMPARE(rig.controller.lastError(), code);
    QCOMPARE(rig.controller.isHomeDebugEnabled(), state == System::DebugMoveSucceeded);
}

void TestDeveloperMode::operations_finish_together_once()
{
    Rig rig;
    QSignalSpy finished(&rig.controller, &DeveloperMode::operationsFinished);

    // An installation runs, then a block and an unblock on a locked device.
    QCOMPARE(rig.send(SetEnabled, true), Pending);
    QCOMPARE(rig.send(SetBlocked, true), Done);
    rig.system->unlocked = false;
    QCOMPARE(rig.send(SetBlocked, false), Pending);

    // Blocking does not touch the running installation.
    rig.system->reportInstallation(true);
    // One operation is over and the other still waits for the unlock, so the common end is not
    // announced yet. Developer mode is stored as on but reads as off under the block.
    QCOMPARE(finished.count(), 0);
    QVERIFY(!rig.controller.isEnabled());

    rig.system->unlock();
    // Announced once for both. With the block gone, the installation that ended meanwhile becomes
    // visible.
    QCOMPARE(finished.count(), 1);
    QVERIFY(rig.controller.isEnabled());
}

void TestDeveloperMode::blocking_masks_features_and_unblocking_restores_them()
{
    Rig rig;
    QVERIFY(rig.ready());
    for (Request request : {SetRemoteConnectionEnabled, SetSilentInstallationEnabled,
                            SetAutoTestUiEnabled, SetHomeDebugEnabled})
        QVERIFY(rig.switchOn(request));
    // Validation is already off and this request leaves it so. It is the one feature that a block
    // raises to true, hence the different signal below.
    QCOMPARE(rig.send(SetValidationEnabled, false), Done);
    rig.forget();

    QCOMPARE(rig.send(SetBlocked, true), Done);
    // The doors are shut and the masked values announced before the flag is stored; the record
    // around it all is cleared last. Developer mode and home debug read as off too, but the block
    // sends no signal for them.
    QCOMPARE(
        rig.journal,
        (QStringList{
            privilegeCall(Privileged), record("serviceBlocked", true),
            "setRemoteConnectionsAllowed(false)", "setRemoteLoginEnabled(false)",
            "emit remoteConnectionsAllowedChanged(false)", "emit validationEnabledChanged(true)",
            "emit silentInstallationEnabledChanged(false)", "emit autoTestUiEnabledChanged(false)",
            "set(developermode/serviceBlocked, true)", record("serviceBlocked", false)}));
    QCOMPARE(rig.reported(), (QList<bool>{false, false, true, false, false, false}));
    // The block does not overwrite the stored flags of the features. They are what the unblock
    // goes by when it restores the earlier values.
    QCOMPARE(rig.settings->values.value(Settings::RemoteConnectionEnabledKey).toBool(), true);

    // Blocking twice changes nothing.
    rig.forget();
    QCOMPARE(rig.send(SetBlocked, true), Done);
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)});

    // Unblocking opens nothing before the settings file holds it.
    rig.forget();
    QCOMPARE(rig.send(SetBlocked, false), Done);
    // The reverse order of the block: the flag comes right after the record, and the firewall and
    // the login service follow. The signals carry the stored values, so validation goes back to
    // false.
    QCOMPARE(
        rig.journal,
        (QStringList{
            privilegeCall(Privileged), "isDeviceUnlocked()", record("serviceBlocked", true),
            "set(developermode/serviceBlocked, false)", "setRemoteConnectionsAllowed(true)",
            "setRemoteLoginEnabled(true)", "emit remoteConnectionsAllowedChanged(true)",
            "emit validationEnabledChanged(false)", "emit silentInstallationEnabledChanged(true)",
            "emit autoTestUiEnabledChanged(true)", record("serviceBlocked", false)}));
    QCOMPARE(rig.reported(), (QList<bool>{true, true, false, true, true, true}));
    QCOMPARE(rig.log.linesOf("warning"), QStringList());

    // Unblocking twice changes nothing.
    rig.forget();
    QCOMPARE(rig.send(SetBlocked, false), Done);
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)});
}

// With validation on and every other feature off, a block changes nothing
// that the getters report.
void TestDeveloperMode::blocking_with_nothing_to_mask_announces_nothing()
{
    Rig rig(ValidationOn);
    QVERIFY(rig.ready());
    QCOMPARE(rig.send(SetBlocked, true), Done);
    // Remote connection is off, so there is no door to shut and no need for a record: the flag is
    // written by itself.
    QCOMPARE(rig.journal,
             (QStringList{privilegeCall(Privileged), "set(developermode/serviceBlocked, true)"}));
}

void TestDeveloperMode::block_and_unblock_work_without_developer_mode()
{
    Rig rig(BlockedWithValidationOn);
    QCOMPARE(rig.send(SetBlocked, false), Done);
    QCOMPARE(rig.send(SetBlocked, true), Done);
    // Neither request is refused, although developer mode is off, and neither needs a record. The
    // lock of the device is asked about for the unblock alone.
    QCOMPARE(rig.journal,
             (QStringList{privilegeCall(Privileged), "isDeviceUnlocked()",
                          "set(developermode/serviceBlocked, false)", privilegeCall(Privileged),
                          "set(developermode/serviceBlocked, true)"}));
    QCOMPARE(rig.controller.lastError(), 0);
    for (Request request : FeatureRequests) {
        QCOMPARE(rig.send(request, true), Failed);
        // Developer mode is off as well, but the block is the reason reported, as it comes first
        // in the gate.
        QCOMPARE(rig.controller.lastError(), int(ServiceBlocked));
    }
}

void TestDeveloperMode::unblock_waits_for_the_device_to_be_unlocked()
{
    Rig rig(ValidationOn);
    QVERIFY(rig.ready());
    // Gives the unblock a door to open, so that the journal can show whether anything is opened
    // too early.
    QVERIFY(rig.switchOn(SetRemoteConnectionEnabled));
    QCOMPARE(rig.send(SetBlocked, true), Done);
    rig.system->unlocked = false;
    rig.forget();
    QSignalSpy finished(&rig.controller, &DeveloperMode::operationsFinished);

    QCOMPARE(rig.send(SetBlocked, false), Pending);
    // Postponing writes nothing: after a restart the service would simply be blocked, as the file
    // still says.
    QCOMPARE(rig.journal, (QStringList{privilegeCall(Privileged), "isDeviceUnlocked()"}));
    QCOMPARE(rig.log.lines().last(), devmode("info", "Delaying unblock until device is unlocked"));
    QVERIFY(!rig.controller.isEnabled());

    // Already postponed: the lock is not asked again.
    rig.forget();
    QCOMPARE(rig.send(SetBlocked, false), Done);
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)});

    rig.forget();
    rig.system->unlock();
    // Resuming asks neither for the caller nor for the lock again. It goes through the same steps
    // as an immediate unblock and then reports the end of the operation.
    QCOMPARE(
        rig.journal,
        (QStringList{record("serviceBlocked", true), "set(developermode/serviceBlocked, false)",
                     "setRemoteConnectionsAllowed(true)", "setRemoteLoginEnabled(true)",
                     "emit remoteConnectionsAllowedChanged(true)", record("serviceBlocked", false),
                     "emit operationsFinished()"}));
    QCOMPARE(rig.log.lines(), QStringList{devmode("info", "Device unlocked, resuming unblock")});
    QVERIFY(rig.controller.isEnabled());
    QVERIFY(rig.controller.isRemoteConnectionEnabled());
    QCOMPARE(finished.count(), 1);

    // The wait is over: a later unlock reaches nobody.
    rig.forget();
    rig.system->unlock();
    QCOMPARE(rig.journal, QStringList());
}

void TestDeveloperMode::blocking_cancels_a_postponed_unblock()
{
    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY(rig.switchOn(SetRemoteConnectionEnabled));
    QCOMPARE(rig.send(SetBlocked, true), Done);
    rig.system->unlocked = false;
    QCOMPARE(rig.send(SetBlocked, false), Pending);
    rig.forget();

    QCOMPARE(rig.send(SetBlocked, true), Done);
    // The service has been blocked all along, so there is nothing to shut, write or announce; the
    // waiting operation ends, and that is reported.
    QCOMPARE(rig.journal, (QStringList{privilegeCall(Privileged), "emit operationsFinished()"}));

    rig.forget();
    rig.system->unlock();
    // The unlock finds nobody listening any more. Otherwise a block asked for after the unblock
    // would be lifted by it.
    QCOMPARE(rig.journal, QStringList());
    QVERIFY(!rig.controller.isEnabled());

    // Still simply blocked: the next unblock on the unlocked device goes through.
    QCOMPARE(rig.send(SetBlocked, false), Done);
    QVERIFY(rig.controller.isRemoteConnectionEnabled());
}

void TestDeveloperMode::warns_when_blocking_cannot_switch_remote_connection_data()
{
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<QStringList>("failing");
    QTest::addColumn<QStringList>("warnings");

    const QString closeFailed =
        devmode("warning", "Failed to close remote connections while blocking");
    const QString disableFailed =
        devmode("warning", "Failed to disable remote login while blocking");
    QTest::newRow("blocking, firewall")
        << true << QStringList{"setRemoteConnectionsAllowed(false)"} << QStringList{closeFailed};
    QTest::newRow("blocking, remote login")
        << true << QStringList{"setRemoteLoginEnabled(false)"} << QStringList{disableFailed};
    QTest::newRow("blocking, both")
        << true << QStringList{"setRemoteConnectionsAllowed(false)", "setRemoteLoginEnabled(false)"}
        << QStringList{closeFailed, disableFailed};
    QTest::newRow("unblocking, firewall")
        << false << QStringList{"setRemoteConnectionsAllowed(true)"}
        << QStringList{devmode("warning", "Failed to open remote connections while unblocking")};
    QTest::newRow("unblocking, remote login")
        << false << QStringList{"setRemoteLoginEnabled(true)"}
        << QStringList{devmode("warning", "Failed to enable remote login while unblocking")};
}

// The state is applied and announced all the same; only the log tells.
void TestDeveloperMode::warns_when_blocking_cannot_switch_remote_connection()
{
    QFETCH(bool, blocked);
    QFETCH(QStringList, failing);
    QFETCH(QStringList, warnings);

    Rig rig(ValidationOn);
    QVERIFY(rig.ready());
    QVERIFY(rig.switchOn(SetRemoteConnectionEnabled));
    if (!blocked)
        QCOMPARE(rig.send(SetBlocked, true), Done);
    rig.forget();
    for (const QString &entry : failing)
        rig.system->failing.insert(entry);

    QCOMPARE(rig.send(SetBlocked, blocked), Done);
    QCOMPARE(rig.log.linesOf("warning"), warnings);
    const QString on = flagText(!blocked);
    QVERIFY(rig.journal.contains("setRemoteLoginEnabled(" + on + ")"));
    const QString stored = "set(developermode/serviceBlocked, " + flagText(blocked) + ")";
    QCOMPARE(rig.journal.count(stored), 1);
    QStringList others = rig.journal;
    others.removeAll(stored);
    others.removeAll(record("serviceBlocked", true));
    others.removeAll(record("serviceBlocked", false));
    QCOMPARE(others.last(), "emit remoteConnectionsAllowedChanged(" + on + ")");
    QCOMPARE(rig.controller.isRemoteConnectionEnabled(), !blocked);
    QCOMPARE(rig.controller.lastError(), 0);
}

namespace {
// The journal entry of the first write of a flag among `calls`.
QString flagWrite(const QStringList &calls)
{
    const auto write = std::find_if(calls.cbegin(), calls.cend(), [](const QString &call) {
        return call.startsWith(QLatin1String("set(developermode/"));
    });
    return write == calls.cend() ? QString() : *write;
}
} // namespace

void TestDeveloperMode::a_change_that_cannot_be_stored_is_undone_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<bool>("value");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("calls");

    // Validation needs no record, so the failed write of the flag is all that happens.
    QTest::newRow("validation on")
        << int(SetValidationEnabled) << true << "set(developermode/validationEnabled, true)"
        << QStringList{"set(developermode/validationEnabled, true)"};
    QTest::newRow("silent installation on")
        << int(SetSilentInstallationEnabled) << true
        << "set(developermode/silentInstallationEnabled, true)"
        << QStringList{"set(developermode/silentInstallationEnabled, true)"};
    // An opening is refused before anything opens.
    QTest::newRow("remote connection on, record")
        << int(SetRemoteConnectionEnabled) << true << record("remoteConnectionEnabled", true)
        << QStringList{record("remoteConnectionEnabled", true)};
    // The record could be written but the flag could not. The list ends there: neither the
    // firewall nor the login service is called.
    QTest::newRow("remote connection on, flag")
        << int(SetRemoteConnectionEnabled) << true
        << "set(developermode/remoteConnectionEnabled, true)"
        << QStringList{record("remoteConnectionEnabled", true),
                       "set(developermode/remoteConnectionEnabled, true)"};
    QTest::newRow("ui auto testing on, record")
        << int(SetAutoTestUiEnabled) << true << record("uiAutoTestsEnabled", true)
        << QStringList{record("uiAutoTestsEnabled", true)};
    QTest::newRow("ui auto testing on, flag")
        << int(SetAutoTestUiEnabled) << true << "set(developermode/uiAutoTestsEnabled, true)"
        << QStringList{record("uiAutoTestsEnabled", true),
                       "set(developermode/uiAutoTestsEnabled, true)"};
    // Remote connection is on: an unblock would open it.
    QTest::newRow("unblock, record")
        << int(SetBlocked) << false << record("serviceBlocked", true)
        << QStringList{"isDeviceUnlocked()", record("serviceBlocked", true)};
    // The unblock stops at the flag, before anything opens, so the service stays blocked with its
    // doors shut.
    QTest::newRow("unblock, flag")
        << int(SetBlocked) << false << "set(developermode/serviceBlocked, false)"
        << QStringList{"isDeviceUnlocked()", record("serviceBlocked", true),
                       "set(developermode/serviceBlocked, false)"};
}

// Nothing stays changed, nothing is announced; once the file takes it, the
// same request goes through.
void TestDeveloperMode::a_change_that_cannot_be_stored_is_undone()
{
    QFETCH(int, request);
    QFETCH(bool, value);
    QFETCH(QString, failing);
    QFETCH(QStringList, calls);

    Rig rig;
    QVERIFY(rig.ready());
    // An unblock needs a blocked service, and a stored remote connection to open; without the
    // latter there would be no record whose write could fail.
    if (request == SetBlocked) {
        QVERIFY(rig.switchOn(SetRemoteConnectionEnabled));
        QCOMPARE(rig.send(SetBlocked, true), Done);
    }
    rig.forget();
    // Armed after the set-up, whose own writes have to succeed. The opening rows fail at their
    // first attempt to write this very entry.
    rig.settings->failing.insert(failing);
    const QList<bool> before = rig.reported();

    QCOMPARE(rig.send(Request(request), value), Failed);
    QCOMPARE(rig.controller.lastError(), int(SettingsWriteFailed));
    QCOMPARE(rig.controller.lastErrorMessage(), QStringLiteral("Failed to store the setting"));
    // No signal and no second write follow the failed one, so the journal ends with the entry that
    // was refused.
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)} + calls);
    QCOMPARE(rig.reported(), before);
    QCOMPARE(rig.log.linesOf("warning"), QStringList());

    rig.settings->failing.clear();
    QCOMPARE(rig.send(Request(request), value), Done);
    // Shows that the repeated request really made the change, and was not merely answered with
    // Done as if the value were in place.
    QVERIFY(rig.reported() != before);
}

void TestDeveloperMode::a_switch_off_that_cannot_be_stored_stays_until_stored_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<bool>("value");
    QTest::addColumn<QStringList>("calls");

    // Unlike an opening, this goes on after the failed write: the doors are shut and the signal is
    // sent. The record is not cleared, so the list has no entry for that.
    QTest::newRow("remote connection off")
        << int(SetRemoteConnectionEnabled) << false
        << QStringList{record("remoteConnectionEnabled", true),
                       "setRemoteConnectionsAllowed(false)", "setRemoteLoginEnabled(false)",
                       "set(developermode/remoteConnectionEnabled, false)",
                       "emit remoteConnectionsAllowedChanged(false)"};
    QTest::newRow("ui auto testing off")
        << int(SetAutoTestUiEnabled) << false
        << QStringList{record("uiAutoTestsEnabled", true),
                       "setUnitEnabled(pravix-bridge.service, false)", "setAutoTestPreload(false)",
                       "set(developermode/uiAutoTestsEnabled, false)",
                       "emit autoTestUiEnabledChanged(false)"};
    // For a block the flag is the last step, after the doors and the signal, so its failure cannot
    // keep the service open.
    QTest::newRow("block") << int(SetBlocked) << true
                           << QStringList{record("serviceBlocked", true),
                                          "setRemoteConnectionsAllowed(false)",
                                          "setRemoteLoginEnabled(false)",
                                          "emit remoteConnectionsAllowedChanged(false)",
                                          "set(developermode/serviceBlocked, true)"};
}

// Closing a door is not undone for want of room in the file: the change stays
// in memory and is announced, and a repeated request, still inside the
// recorded change, closes again and stores it.
void TestDeveloperMode::a_switch_off_that_cannot_be_stored_stays_until_stored()
{
    QFETCH(int, request);
    QFETCH(bool, value);
    QFETCH(QStringList, calls);

    Rig rig(ValidationOn);
    QVERIFY(rig.ready());
    QVERIFY(rig.switchOn(request == SetBlocked ? SetRemoteConnectionEnabled : Request(request)));
    rig.forget();
    const QString write = flagWrite(calls);
    rig.settings->failing.insert(write);

    QCOMPARE(rig.send(Request(request), value), Failed);
    QCOMPARE(rig.controller.lastError(), int(SettingsWriteFailed));
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)} + calls);
    QVERIFY(!rig.reported(request == SetBlocked ? SetRemoteConnectionEnabled : Request(request)));

    // Asked again: the door is shut again, nothing is announced, and the file
    // is tried; a block, in place but recorded as under way, is carried out
    // again.
    const QStringList shut = request == SetBlocked ? QStringList() : systemCalls(calls);
    const QStringList again =
        QStringList{privilegeCall(Privileged)} +
        (request == SetBlocked ? QStringList{record("serviceBlocked", true)} + systemCalls(calls)
                               : shut) +
        QStringList{write};
    rig.forget();
    QCOMPARE(rig.send(Request(request), value), Failed);
    QCOMPARE(rig.journal, again);

    rig.settings->failing.clear();
    rig.forget();
    QCOMPARE(rig.send(Request(request), value), Done);
    // Stored at last: the record of the change is cleared.
    QCOMPARE(
        rig.journal,
        again + QStringList{
                    QString(calls.first()).replace(QLatin1String("true"), QLatin1String("false"))});

    // Stored, and the record cleared: in place as any value, an off too.
    rig.forget();
    QCOMPARE(rig.send(Request(request), value), Done);
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)});
}

void TestDeveloperMode::enabling_that_cannot_be_stored_stays_and_is_stored_when_asked_again()
{
    Rig rig;
    const QString write = QStringLiteral("set(developermode/enabled, true)");
    // The installation will succeed, and it is the write of its result that fails.
    rig.settings->failing.insert(write);
    QCOMPARE(rig.send(SetEnabled, true), Pending);
    rig.forget();

    rig.system->reportInstallation(true);
    // The value is announced as on although the write failed, because the packages are installed
    // and the controller keeps the flag in memory.
    QCOMPARE(rig.journal, (QStringList{write, "emit developerModeEnabledChanged(true)",
                                       "emit operationsFinished()"}));
    QVERIFY(rig.controller.isEnabled());
    QCOMPARE(rig.controller.lastError(), int(SettingsWriteFailed));
    // An opening kept in memory does not hold the process.
    QVERIFY(!rig.controller.holdsUnstoredChange());

    // Still one way; enabling again stores, without installing again.
    rig.forget();
    // Refused as on any enabled device, before the caller is looked at. The journal below
    // therefore shows one privilege check, that of the request to enable.
    QCOMPARE(rig.send(SetEnabled, false), Failed);
    QCOMPARE(rig.controller.lastError(), int(DeveloperModeAlreadyEnabled));
    // Let through, in contrast to a device whose flag is stored: the request is taken as another
    // try at the write and fails with the same code.
    QCOMPARE(rig.send(SetEnabled, true), Failed);
    QCOMPARE(rig.controller.lastError(), int(SettingsWriteFailed));
    QCOMPARE(rig.journal, (QStringList{privilegeCall(Privileged), write}));

    rig.settings->failing.clear();
    rig.forget();
    QCOMPARE(rig.send(SetEnabled, true), Done);
    // Neither the keys nor the installation appear: what was missing was the write, and that is
    // all that is repeated.
    QCOMPARE(rig.journal, (QStringList{privilegeCall(Privileged), write}));

    // Stored for good: refused as on any enabled device.
    QCOMPARE(rig.send(SetEnabled, true), Failed);
    QCOMPARE(rig.controller.lastError(), int(DeveloperModeAlreadyEnabled));
}

void TestDeveloperMode::a_move_that_cannot_be_stored_stays_and_is_stored_when_asked_again()
{
    Rig rig;
    QVERIFY(rig.ready());
    const QString write = QStringLiteral("set(developermode/homeDebugEnabled, true)");
    rig.settings->failing.insert(write);
    QCOMPARE(rig.send(SetHomeDebugEnabled, true), Pending);
    rig.forget();

    rig.system->reportMove(System::DebugMoveSucceeded);
    QCOMPARE(rig.journal, (QStringList{write, "emit homeDebugEnabledChanged(true)",
                                       "emit operationsFinished()"}));
    QVERIFY(rig.controller.isHomeDebugEnabled());
    // A successful move normally clears the error. Here the failed write sets its own code, so a
    // client can learn that the value is not in the file.
    QCOMPARE(rig.controller.lastError(), int(SettingsWriteFailed));

    // The trees are in place: asked again, nothing moves, the file is written.
    rig.settings->failing.clear();
    rig.forget();
    QCOMPARE(rig.send(SetHomeDebugEnabled, true), Done);
    QCOMPARE(rig.journal, (QStringList{privilegeCall(Privileged), write}));
    rig.forget();
    // Once the flag is stored, a further request finds everything in place and writes nothing.
    QCOMPARE(rig.send(SetHomeDebugEnabled, true), Done);
    QCOMPARE(rig.journal, QStringList{privilegeCall(Privileged)});
}

void TestDeveloperMode::a_postponed_unblock_that_cannot_be_stored_opens_nothing()
{
    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY(rig.switchOn(SetRemoteConnectionEnabled));
    QCOMPARE(rig.send(SetBlocked, true), Done);
    rig.system->unlocked = false;
    QCOMPARE(rig.send(SetBlocked, false), Pending);
    // Armed while the unblock is waiting, so the failure comes when it resumes and there is no
    // caller left to answer. lastError() is where it shows.
    rig.settings->failing.insert("set(developermode/serviceBlocked, false)");
    rig.forget();

    rig.system->unlock();
    // The flag comes before the doors, so they stay shut. The operation still counts as finished;
    // a new request is needed to try the unblock again.
    QCOMPARE(rig.journal, (QStringList{record("serviceBlocked", true),
                                       "set(developermode/serviceBlocked, false)",
                                       "emit operationsFinished()"}));
    QCOMPARE(rig.controller.lastError(), int(SettingsWriteFailed));
    QCOMPARE(rig.reported(), (QList<bool>{false, false, true, false, false, false}));
}

// A closing change that the file did not take keeps the process up; it is
// tried again by the next admitted request and once a minute, until stored.
void TestDeveloperMode::a_closing_change_not_stored_is_held_and_tried_again()
{
    Rig rig;
    QVERIFY(rig.ready());
    QVERIFY(rig.switchOn(SetRemoteConnectionEnabled));
    // Watches for the moment when nothing is left to be stored, the counterpart of
    // holdsUnstoredChange().
    QSignalSpy stored(&rig.controller, &DeveloperMode::unstoredChangesStored);
    const QString remoteOff = QStringLiteral("set(developermode/remoteConnectionEnabled, false)");
    rig.settings->failing.insert(remoteOff);
    QCOMPARE(rig.send(SetRemoteConnectionEnabled, false), Failed);
    QVERIFY(rig.controller.holdsUnstoredChange());

    // The next admitted request, whatever it asks for, stores it first.
    rig.settings->failing.clear();
    rig.forget();
    // Validation is already off, so this request writes nothing of its own. The one write in the
    // journal is the leftover flag, tried after the caller was admitted.
    QCOMPARE(rig.send(SetValidationEnabled, false), Done);
    QCOMPARE(rig.journal, (QStringList{privilegeCall(Privileged), remoteOff}));
    QCOMPARE(stored.count(), 1);
    QVERIFY(!rig.controller.holdsUnstoredChange());
    QCOMPARE(rig.settings->values.value(Settings::RemoteConnectionEnabledKey).toBool(), false);

    // A block, tried by the timer while the file refuses, then when it takes it.
    const QString block = QStringLiteral("set(developermode/serviceBlocked, true)");
    rig.settings->failing.insert(block);
    // Remote connection is off by now, so this block has no door to shut, and the write of its
    // flag is the step that fails.
    QCOMPARE(rig.send(SetBlocked, true), Failed);
    retrySoon(rig.controller);
    rig.forget();
    // At least two tries show that a failed one does not end the retries. The signal count stays
    // at 1 through them, as nothing was stored.
    QTRY_VERIFY(rig.journal.count(block) >= 2);
    QVERIFY(rig.controller.holdsUnstoredChange());
    QCOMPARE(stored.count(), 1);
    rig.settings->failing.clear();
    // The retry that succeeds comes from the timer, with no request in between.
    QTRY_COMPARE(stored.count(), 2);
    QVERIFY(!rig.controller.holdsUnstoredChange());
    QCOMPARE(rig.settings->values.value(Settings::ServiceBlockedKey).toBool(), true);
    // Stored: no more tries.
    rig.forget();
    // At an interval of 1 ms, 50 ms would leave room for many further tries, so an empty journal
    // shows that the retries have ended.
    QTest::qWait(50);
    QCOMPARE(rig.journal, QStringList());
}

QTEST_GUILESS_MAIN(TestDeveloperMode)
#include "tst_developermode.moc"
