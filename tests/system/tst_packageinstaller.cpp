// The package chain: resolve, install, one refresh per run, against a
// simulated PackageKit and repository manager.
#include "logrecorder.h"
#include "mockpeer.h"
#include "system/packageinstaller.h"
#include "system/peers/repositorymanager.h"

#include <PackageKit/Transaction>

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using PackageKit::Transaction;

namespace {
// A package id has four fields separated by semicolons: name, version, architecture and data. The
// two ids differ in the version alone, so a call or log line shows which of them was used.
const QString Remote = QStringLiteral("developer-mode-remote;1.2;noarch;devel");
const QString RemoteLater = QStringLiteral("developer-mode-remote;1.3;noarch;devel");

// PackageKit enumerations as the chain logs them.
const QString Success = QStringLiteral("PackageKit::Transaction::ExitSuccess");
const QString Failed = QStringLiteral("PackageKit::Transaction::ExitFailed");
const QString Installed = QStringLiteral("PackageKit::Transaction::InfoInstalled");
const QString Available = QStringLiteral("PackageKit::Transaction::InfoAvailable");
// A resolve that ran to its end and found nothing.
const QStringList NothingFound{
    "warning: Resolve failed: " + Success,
    QStringLiteral(
        "warning: Resolve found \"developer-mode-remote\" neither installed nor available")};
// The last line of a run that found nothing to install.
const QString NotOffered =
    QStringLiteral("warning: No repository offers \"developer-mode-remote\"");

// Builds one scripted reply for the simulated PackageKit: the exit code and the packages to report
// before it. Without packages the transaction ends having found nothing.
QVariantMap answer(Transaction::Exit exit, const QList<QVariantList> &packages = {})
{
    QVariantList sent;
    // Each entry is wrapped in a QVariant to stay one nested list. Appending a QVariantList
    // directly would merge its fields into `sent`, so two packages would become six loose values
    // instead of two entries of three.
    for (const QVariantList &entry : packages)
        sent << QVariant(entry);
    return {{"exit", int(exit)}, {"packages", sent}};
}

QVariantList package(Transaction::Info info, const QString &id)
{
    return {int(info), id, QStringLiteral("Remote access for developers")};
}
QVariantList availablePackage(const QString &id)
{
    return package(Transaction::InfoAvailable, id);
}
QVariantList installedPackage(const QString &id)
{
    return package(Transaction::InfoInstalled, id);
}

// A transaction that reports `error` and fails.
QVariantMap failure(Transaction::Error error, const QString &details)
{
    // The error is a pair of code and details. The chain is expected to log it on a line of its
    // own, before the line for the failed exit.
    return {{"exit", int(Transaction::ExitFailed)}, {"error", QVariantList{int(error), details}}};
}

// A call as "Method arg arg", lists joined by commas.
QStringList describe(const QList<MockCall> &calls)
{
    // Turns recorded calls into plain strings that QCOMPARE can print when they differ. An
    // InstallPackages call with 2 and a list holding one id becomes "InstallPackages 2
    // developer-mode-remote;1.2;noarch;devel".
    QStringList result;
    for (const MockCall &call : calls) {
        QStringList parts{call.method};
        // A plain string can also be converted to a QStringList, so the type check sends it to
        // toString() and leaves the joining to real lists.
        for (const QVariant &argument : call.arguments)
            parts << (argument.canConvert<QStringList>() &&
                              argument.userType() != QMetaType::QString
                          ? argument.toStringList().join(QLatin1Char(','))
                          : argument.toString());
        result << parts.join(QLatin1Char(' '));
    }
    return result;
}

// The transaction calls that PackageKit received, in order.
QStringList transactionCalls(const MockPeer &packageKit)
{
    // CreateTransaction precedes the real work and says nothing about the order of the chain, so
    // it is dropped. std::remove_if keeps the remaining calls in the order in which they were
    // received.
    QList<MockCall> calls = packageKit.calls();
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const MockCall &call) {
                                   return call.method == QLatin1String("CreateTransaction");
                               }),
                calls.end());
    return describe(calls);
}

// The expected calls are written in the form that describe() produces, arguments included, so a
// changed argument fails a test as surely as a missing call.
const QString ResolveCall = QStringLiteral("Resolve 65536 developer-mode-remote");
QString installCall(const QString &id)
{
    return QStringLiteral("InstallPackages 2 ") + id;
}
QString refreshCall(const QString &name)
{
    // The arguments are the repository id, the parameter name and its value. This is the call by
    // which a single repository is refreshed, while CacheCall stands for the refresh left to
    // PackageKit.
    return QStringLiteral("RepoSetData %1 refresh-now false").arg(name);
}
const QString CacheCall = QStringLiteral("RefreshCache false");

QString finishedLine(const QString &text, const QString &status)
{
    // The log is compared word for word, so the run time that the simulated transaction reports
    // has to be exactly 5 ms for these lines to match.
    return QStringLiteral("debug: %1 %2 in 5 ms").arg(text, status);
}
QString packageLine(const QString &info)
{
    return QStringLiteral("debug: Package info ") + info;
}
// The lines from the start of a refresh up to the request for the list, for a device in release
// mode. The lines for each repository and "Refresh finished" are added by the caller, as they
// depend on the outcome.
QStringList releaseRefreshLines()
{
    return {QStringLiteral("debug: Refreshing repositories"),
            QStringLiteral("debug: Requesting repositories"),
            QStringLiteral("debug: Requesting Release repositories")};
}
} // namespace

// Each test starts the simulated services it needs, runs the chain and compares three things: the
// result in the signal, the calls received and the log. The peers are local to a test, so a
// service that a test does not start is absent from its run.
class TestPackageInstaller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void installs_the_developer_mode_package_data();
    void installs_the_developer_mode_package();
    void refreshes_the_repositories_of_the_device_mode_data();
    void refreshes_the_repositories_of_the_device_mode();
    void a_failed_cache_refresh_is_logged_as_failed();
    void resolves_again_once_every_repository_has_finished();
    void refreshes_a_repository_listed_twice_once();
    void gives_up_without_package_kit();
    void a_new_run_starts_from_a_clean_state();

private:
    // Runs the chain once; false when it did not end with exactly one signal.
    bool runChain(bool *installed);

    std::unique_ptr<LogRecorder> m_log;
};

void TestPackageInstaller::initTestCase()
{
    // One recorder serves the whole class. Qt Test calls init() before every test function and
    // every data row, so each of them starts with an empty log.
    m_log = std::make_unique<LogRecorder>("devmode.system");
}

void TestPackageInstaller::cleanupTestCase()
{
    m_log.reset();
}

void TestPackageInstaller::init()
{
    m_log->clear();
}

bool TestPackageInstaller::runChain(bool *installed)
{
    // Every call makes a new installer, so no state passes from one run to the next. The test that
    // runs one installer twice therefore does not use this helper.
    PackageInstaller installer;
    QSignalSpy done(&installer, &PackageInstaller::finished);
    installer.install();
    // The spy is connected before install(), so no signal is missed. wait() counts signals that
    // arrive while it waits, which means that finished has to come from the event loop and not
    // from within install() itself.
    if (!done.wait(20000))
        return false;
    // A second signal would come from transactions still under way.
    QTest::qWait(300);
    // The result is written only after exactly one signal. On failure *installed keeps the value
    // the caller gave it, which is why callers start with the opposite of what they expect.
    if (done.size() != 1)
        return false;
    *installed = done.constFirst().constFirst().toBool();
    return true;
}

void TestPackageInstaller::installs_the_developer_mode_package_data()
{
    // Each row holds the script for PackageKit, the expected result, the transaction calls in
    // order and the complete log. The repository manager is the same for all rows and offers
    // "fedora" in release mode.
    QTest::addColumn<QVariantMap>("script");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("log");

    // Answers to RepoSetData are looked up by repository, those to Resolve and InstallPackages are
    // lists taken in order. Later scripts start as copies of this one or of each other and replace
    // single methods.
    const QVariantMap refreshed{
        {"RepoSetData", QVariantMap{{"fedora", answer(Transaction::ExitSuccess)}}}};
    const QStringList refreshLines =
        releaseRefreshLines() + QStringList{QStringLiteral("debug: Refreshing \"fedora\""),
                                            QStringLiteral("debug: \"fedora\" was refreshed"),
                                            QStringLiteral("debug: Refresh finished")};

    // An installed package ends the run at once: no install call follows, and the log has no
    // "Resolve finished" line.
    QTest::newRow("installed already")
        << QVariantMap{{"Resolve",
                        QVariantList{answer(Transaction::ExitSuccess, {installedPackage(Remote)})}}}
        << true << QStringList{ResolveCall}
        << QStringList{packageLine(Installed), QStringLiteral("debug: Packages installed already")};

    // The installed package decides, even though a later version is available and is reported
    // first. Version 1.3 must not be installed, so Resolve remains the sole call.
    QTest::newRow("installed and available")
        << QVariantMap{{"Resolve", QVariantList{answer(
                                       Transaction::ExitSuccess,
                                       {availablePackage(RemoteLater), installedPackage(Remote)})}}}
        << true << QStringList{ResolveCall}
        << QStringList{packageLine(Available), packageLine(Installed),
                       QStringLiteral("debug: Packages installed already")};

    // The shortest successful run: one resolve, one install and no refresh, since nothing has
    // failed. The script therefore needs no answer for RepoSetData.
    QTest::newRow("available, then installed")
        << QVariantMap{{"Resolve",
                        QVariantList{answer(Transaction::ExitSuccess, {availablePackage(Remote)})}},
                       {"InstallPackages", QVariantList{answer(Transaction::ExitSuccess)}}}
        << true << QStringList{ResolveCall, installCall(Remote)}
        << QStringList{packageLine(Available), finishedLine("Resolve finished:", Success),
                       "debug: Installing \"" + Remote + "\"",
                       finishedLine("Installation finished:", Success)};

    // The first install fails, which leads to the refresh and a second resolve and install. The
    // second resolve offers 1.3 instead of 1.2, while the expected calls and log lines name the id
    // in Remote both times.
    QVariantMap failingOnce = refreshed;
    failingOnce.insert(
        "Resolve", QVariantList{answer(Transaction::ExitSuccess, {availablePackage(Remote)}),
                                answer(Transaction::ExitSuccess, {availablePackage(RemoteLater)})});
    failingOnce.insert("InstallPackages", QVariantList{answer(Transaction::ExitFailed),
                                                       answer(Transaction::ExitSuccess)});
    // The first failure is logged as a warning because the chain goes on to refresh. The second
    // attempt ends the run, so its outcome appears in an "Installation finished:" line.
    QTest::newRow("install fails once, then succeeds after the refresh")
        << failingOnce << true
        << QStringList{ResolveCall, installCall(Remote), refreshCall("fedora"), ResolveCall,
                       installCall(Remote)}
        << QStringList{packageLine(Available), finishedLine("Resolve finished:", Success),
                       "debug: Installing \"" + Remote + "\"",
                       "warning: Installation failed: " + Failed} +
               refreshLines +
               QStringList{packageLine(Available), finishedLine("Resolve finished:", Success),
                           "debug: Installing \"" + Remote + "\"",
                           finishedLine("Installation finished:", Success)};

    QVariantMap failingTwice = failingOnce;
    // One answer serves both installs: the log expected below holds the same error twice, so the
    // last entry of a list is used again once the list has run out.
    failingTwice.insert(
        "InstallPackages",
        QVariantList{failure(Transaction::ErrorPackageDownloadFailed, "mirror gone")});
    const QString installError = QStringLiteral(
        "warning: Installation error: PackageKit::Transaction::ErrorPackageDownloadFailed "
        "\"mirror gone\"");
    // The calls equal those of the row before. The run differs in its end: a refresh has been used
    // already, so the second failure is final, and the last line is "Installation finished:" with
    // the failed status.
    QTest::newRow("install fails after the refresh too")
        << failingTwice << false
        << QStringList{ResolveCall, installCall(Remote), refreshCall("fedora"), ResolveCall,
                       installCall(Remote)}
        << QStringList{packageLine(Available), finishedLine("Resolve finished:", Success),
                       "debug: Installing \"" + Remote + "\"", installError,
                       "warning: Installation failed: " + Failed} +
               refreshLines +
               QStringList{packageLine(Available), finishedLine("Resolve finished:", Success),
                           "debug: Installing \"" + Remote + "\"", installError,
                           finishedLine("Installation finished:", Failed)};

    // Here the second resolve reports the package as installed. That must end the run with success
    // although the one install attempt failed, and no second InstallPackages may follow.
    QVariantMap installedAfterRefresh = failingOnce;
    installedAfterRefresh.insert(
        "Resolve", QVariantList{answer(Transaction::ExitSuccess, {availablePackage(Remote)}),
                                answer(Transaction::ExitSuccess, {installedPackage(Remote)})});
    QTest::newRow("install fails, the refresh shows it installed")
        << installedAfterRefresh << true
        << QStringList{ResolveCall, installCall(Remote), refreshCall("fedora"), ResolveCall}
        << QStringList{packageLine(Available), finishedLine("Resolve finished:", Success),
                       "debug: Installing \"" + Remote + "\"",
                       "warning: Installation failed: " + Failed} +
               refreshLines +
               QStringList{packageLine(Installed),
                           QStringLiteral("debug: Packages installed already")};

    // The script has no entry for Resolve, and the simulated service then succeeds without any
    // package. The first empty resolve leads to the refresh, the second ends the run with the
    // additional line in NotOffered.
    QTest::newRow("nothing found, twice")
        << refreshed << false << QStringList{ResolveCall, refreshCall("fedora"), ResolveCall}
        << NothingFound + refreshLines + NothingFound + QStringList{NotOffered};

    // A resolve that fails outright leads to the refresh just as an empty one does. No install is
    // tried before it, so InstallPackages appears once, after the second resolve.
    QVariantMap failingResolve = refreshed;
    failingResolve.insert(
        "Resolve", QVariantList{failure(Transaction::ErrorNoNetwork, "no network"),
                                answer(Transaction::ExitSuccess, {availablePackage(Remote)})});
    failingResolve.insert("InstallPackages", QVariantList{answer(Transaction::ExitSuccess)});
    QTest::newRow("resolve fails, then finds the package after the refresh")
        << failingResolve << true
        << QStringList{ResolveCall, refreshCall("fedora"), ResolveCall, installCall(Remote)}
        << QStringList{QStringLiteral("warning: Resolve error: "
                                      "PackageKit::Transaction::ErrorNoNetwork \"no network\""),
                       "warning: Resolve failed: " + Failed} +
               refreshLines +
               QStringList{packageLine(Available), finishedLine("Resolve finished:", Success),
                           "debug: Installing \"" + Remote + "\"",
                           finishedLine("Installation finished:", Success)};

    // Takes the script of the previous row and lets the refresh fail too. The calls and the result
    // must stay the same; the log alone shows that "fedora" was not refreshed.
    QVariantMap failingRefresh = failingResolve;
    failingRefresh.insert(
        "RepoSetData",
        QVariantMap{{"fedora", failure(Transaction::ErrorNotSupported, "no such repo")}});
    QTest::newRow("a failed repository refresh does not stop the chain")
        << failingRefresh << true
        << QStringList{ResolveCall, refreshCall("fedora"), ResolveCall, installCall(Remote)}
        << QStringList{QStringLiteral("warning: Resolve error: "
                                      "PackageKit::Transaction::ErrorNoNetwork \"no network\""),
                       "warning: Resolve failed: " + Failed} +
               releaseRefreshLines() +
               QStringList{
                   QStringLiteral("debug: Refreshing \"fedora\""),
                   QStringLiteral("warning: Error refreshing \"fedora\" "
                                  "PackageKit::Transaction::ErrorNotSupported \"no such repo\""),
                   QStringLiteral("debug: \"fedora\" was not refreshed"),
                   QStringLiteral("debug: Refresh finished"),
                   packageLine(Available),
                   finishedLine("Resolve finished:", Success),
                   "debug: Installing \"" + Remote + "\"",
                   finishedLine("Installation finished:", Success)};
}

void TestPackageInstaller::installs_the_developer_mode_package()
{
    QFETCH(QVariantMap, script);
    QFETCH(bool, installed);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, log);

    // Both peers must be started before the chain runs, because the installer meets them over
    // D-Bus. Being local, they also keep their recorded calls readable after runChain() has
    // returned.
    MockPeer packageKit(QStringLiteral("packagekit"), script);
    MockPeer ssu(QStringLiteral("ssu"),
                 {{"mode", RepositoryManager::ReleaseMode}, {"release", QStringList{"fedora"}}});
    QVERIFY(packageKit.start());
    QVERIFY(ssu.start());

    // Starting with the opposite value makes the comparison fail if the result was never written.
    bool result = !installed;
    QVERIFY(runChain(&result));
    QCOMPARE(result, installed);
    QCOMPARE(transactionCalls(packageKit), calls);
    QCOMPARE(m_log->lines(), log);
}

void TestPackageInstaller::refreshes_the_repositories_of_the_device_mode_data()
{
    QTest::addColumn<QVariantMap>("ssuParameters"); // empty: no repository manager on the bus
    QTest::addColumn<QStringList>("override");      // method, out signature, python body
    QTest::addColumn<QStringList>("ssuCalls");
    QTest::addColumn<QStringList>("refreshCalls");
    QTest::addColumn<QStringList>("log");

    const QString requesting = QStringLiteral("debug: Requesting repositories");
    const QStringList cacheLines{
        QStringLiteral("debug: Let package kit decide which repositories to refresh"),
        finishedLine("Package cache refreshed", Success)};
    // The two lists hold different names, so the refresh call shows which list was asked for:
    // "adaptation" belongs to release mode and "devel" to RnD mode.
    const QVariantMap lists{{"release", QStringList{"adaptation"}}, {"rnd", QStringList{"devel"}}};
    // Copies the lists before adding the mode, so rows do not affect each other. The reference
    // capture is sound because the lambda is called only while this function runs.
    auto withMode = [&](int mode) {
        QVariantMap parameters = lists;
        parameters.insert("mode", mode);
        return parameters;
    };
    auto refreshedLines = [](const QString &name) {
        return QStringList{QStringLiteral("debug: Refreshing \"%1\"").arg(name),
                           QStringLiteral("debug: \"%1\" was refreshed").arg(name),
                           QStringLiteral("debug: Refresh finished")};
    };

    QTest::newRow("release mode")
        << withMode(RepositoryManager::ReleaseMode) << QStringList()
        << QStringList{"deviceMode", "listRepos false"} << QStringList{refreshCall("adaptation")}
        << QStringList{requesting, QStringLiteral("debug: Requesting Release repositories")} +
               refreshedLines("adaptation");
    QTest::newRow("RnD mode") << withMode(RepositoryManager::RndMode) << QStringList()
                              << QStringList{"deviceMode", "listRepos true"}
                              << QStringList{refreshCall("devel")}
                              << QStringList{requesting,
                                             QStringLiteral("debug: Requesting RnD repositories")} +
                                     refreshedLines("devel");
    // With both flags set, RnD takes precedence: listRepos is called with true and "devel" is
    // refreshed.
    QTest::newRow("both flags: RnD")
        << withMode(RepositoryManager::RndMode | RepositoryManager::ReleaseMode) << QStringList()
        << QStringList{"deviceMode", "listRepos true"} << QStringList{refreshCall("devel")}
        << QStringList{requesting, QStringLiteral("debug: Requesting RnD repositories")} +
               refreshedLines("devel");
    // With neither flag set the chain does not give up. It warns and asks for the release
    // repositories, so the calls equal those of release mode and only the log line differs.
    QTest::newRow("unknown mode: release")
        << withMode(0) << QStringList() << QStringList{"deviceMode", "listRepos false"}
        << QStringList{refreshCall("adaptation")}
        << QStringList{requesting, QStringLiteral("warning: Unknown device mode. Release "
                                                  "repositories will be requested")} +
               refreshedLines("adaptation");
    // 0x19 is 11001 in binary, a mode that is not zero but has neither of the two known flags. It
    // must give the same fallback as 0, so testing the mode against zero would not be enough.
    QTest::newRow("other flags only: release")
        << withMode(0x19) << QStringList() << QStringList{"deviceMode", "listRepos false"}
        << QStringList{refreshCall("adaptation")}
        << QStringList{requesting, QStringLiteral("warning: Unknown device mode. Release "
                                                  "repositories will be requested")} +
               refreshedLines("adaptation");
    // Without a "release" entry the list comes back empty. There is no repository to refresh by
    // name, so one RefreshCache call takes the place of the RepoSetData calls.
    QTest::newRow("empty list")
        << QVariantMap{{"mode", RepositoryManager::ReleaseMode}} << QStringList()
        << QStringList{"deviceMode", "listRepos false"} << QStringList{CacheCall}
        << QStringList{requesting, QStringLiteral("debug: Requesting Release repositories")} +
               cacheLines;
    // Without a mode it is unknown which list to ask for, so listRepos must not be called. The
    // chain goes straight to the refresh of the package cache.
    QTest::newRow("device mode fails")
        << withMode(RepositoryManager::ReleaseMode)
        << QStringList{"deviceMode", "i",
                       "raise dbus.exceptions.DBusException('down', name='org.nemo.ssu.Error')"}
        << QStringList{"deviceMode"} << QStringList{CacheCall}
        << QStringList{requesting, QStringLiteral("warning: Failed to get device mode")} +
               cacheLines;
    // The reply arrives, but as an unsigned integer where a signed one is declared. It must be
    // treated like a failed call and not be converted, hence the same calls and log as in the row
    // before.
    QTest::newRow("device mode of the wrong type")
        << withMode(RepositoryManager::ReleaseMode)
        << QStringList{"deviceMode", "u", "ret = dbus.UInt32(4)"} << QStringList{"deviceMode"}
        << QStringList{CacheCall}
        << QStringList{requesting, QStringLiteral("warning: Failed to get device mode")} +
               cacheLines;
    // The empty parameters tell the test not to start the repository manager. For the chain this
    // must look like a failing deviceMode; the expected calls are empty and are not compared.
    QTest::newRow("repository manager absent")
        << QVariantMap() << QStringList() << QStringList() << QStringList{CacheCall}
        << QStringList{requesting, QStringLiteral("warning: Failed to get device mode")} +
               cacheLines;
    // The mode is read successfully here, so the log names the Release request before the failure.
    // The fallback is again the package cache.
    QTest::newRow("list fails")
        << withMode(RepositoryManager::ReleaseMode)
        << QStringList{"listRepos", "a(ssa{sv})",
                       "raise dbus.exceptions.DBusException('down', name='org.nemo.ssu.Error')"}
        << QStringList{"deviceMode", "listRepos false"} << QStringList{CacheCall}
        << QStringList{requesting, QStringLiteral("debug: Requesting Release repositories"),
                       QStringLiteral("warning: Failed to get repositories")} +
               cacheLines;
    // The reply is a plain list of strings instead of the declared structure. Although it contains
    // a usable name, "adaptation" must not be refreshed from it.
    QTest::newRow("list of the wrong type")
        << withMode(RepositoryManager::ReleaseMode)
        << QStringList{"listRepos", "as", "ret = ['adaptation']"}
        << QStringList{"deviceMode", "listRepos false"} << QStringList{CacheCall}
        << QStringList{requesting, QStringLiteral("debug: Requesting Release repositories"),
                       QStringLiteral("warning: Failed to get repositories")} +
               cacheLines;
}

void TestPackageInstaller::refreshes_the_repositories_of_the_device_mode()
{
    QFETCH(QVariantMap, ssuParameters);
    QFETCH(QStringList, override);
    QFETCH(QStringList, ssuCalls);
    QFETCH(QStringList, refreshCalls);
    QFETCH(QStringList, log);

    // PackageKit runs without a script, so both resolves find nothing. Every row thus passes
    // through the refresh and ends with false, and what varies between rows is the refresh alone.
    MockPeer packageKit(QStringLiteral("packagekit"));
    MockPeer ssu(QStringLiteral("ssu"), ssuParameters);
    QVERIFY(packageKit.start());
    if (!ssuParameters.isEmpty())
        QVERIFY(ssu.start());
    // Replaces one method of the running service by the Python body of the row, which is why it
    // comes after start(). The input signature follows from the method: listRepos takes the RnD
    // flag as a boolean, deviceMode takes nothing.
    if (!override.isEmpty()) {
        const QString argumentSignature = override[0] == QLatin1String("listRepos") ? "b" : "";
        QVERIFY(ssu.addMethod(ssu.interface(), override[0], argumentSignature, override[1],
                              override[2]));
    }

    bool installed = true;
    QVERIFY(runChain(&installed));
    QVERIFY(!installed);
    if (!ssuParameters.isEmpty())
        QCOMPARE(describe(ssu.calls()), ssuCalls);
    // Whatever way of refreshing a row expects, it has to lie between exactly two resolves.
    QCOMPARE(transactionCalls(packageKit),
             QStringList{ResolveCall} + refreshCalls + QStringList{ResolveCall});
    // Between the two failed resolves: the refresh of this device mode.
    QCOMPARE(m_log->lines().mid(0, 2), NothingFound);
    QCOMPARE(m_log->lines().value(2), QStringLiteral("debug: Refreshing repositories"));
    // Six lines are the same for every row: three before the part under test and three after it.
    // Release mode expects 5 lines of its own, so the log has 11: indexes 3 to 7 are compared here
    // and 8 to 10 below.
    QCOMPARE(m_log->lines().mid(3, m_log->lines().size() - 6), log);
    QCOMPARE(m_log->lines().mid(m_log->lines().size() - 3), NothingFound + QStringList{NotOffered});
}

void TestPackageInstaller::a_failed_cache_refresh_is_logged_as_failed()
{
    // No repository manager: PackageKit refreshes its cache, which fails.
    MockPeer packageKit(QStringLiteral("packagekit"),
                        {{"RefreshCache", QVariantList{answer(Transaction::ExitFailed)}}});
    QVERIFY(packageKit.start());

    bool installed = true;
    QVERIFY(runChain(&installed));
    QVERIFY(!installed);
    QCOMPARE(transactionCalls(packageKit), (QStringList{ResolveCall, CacheCall, ResolveCall}));
    const QStringList lines = m_log->lines();
    // indexOf gives -1 if the line is missing, and then the whole log is printed. Index 0 is
    // impossible in a correct run, because the lines of the first resolve come before the refresh.
    const int finished = lines.indexOf(finishedLine("Package cache refreshed", Failed));
    QVERIFY2(finished > 0, qPrintable(lines.join(QLatin1Char('\n'))));
    // The warning must follow directly after the line with the status. The calls checked above
    // show that the second resolve takes place in spite of the failed refresh.
    QCOMPARE(lines.value(finished + 1), "warning: Package cache refresh failed: " + Failed +
                                            " (the resolve runs again with the cache as it is)");
}

// The repositories are listed as fedora, updates, development but finish in reverse, after 400,
// 200 and 0 ms. Going on after the first to finish, or after the last one listed, would resolve
// too early and change the order of calls. Answers without an exit code count as successful.
void TestPackageInstaller::resolves_again_once_every_repository_has_finished()
{
    // Finishing in the order development, updates, fedora; updates fails.
    const QVariantMap script{
        {"RepoSetData",
         QVariantMap{
             {"fedora", QVariantMap{{"delay", 400}}},
             {"updates",
              QVariantMap{{"delay", 200},
                          {"exit", int(Transaction::ExitFailed)},
                          {"error", QVariantList{int(Transaction::ErrorNoNetwork), "offline"}}}},
             {"development", QVariantMap{{"delay", 0}}}}}};
    MockPeer packageKit(QStringLiteral("packagekit"), script);
    MockPeer ssu(QStringLiteral("ssu"),
                 {{"mode", RepositoryManager::ReleaseMode},
                  {"release", QStringList{"fedora", "updates", "development"}}});
    QVERIFY(packageKit.start());
    QVERIFY(ssu.start());

    bool installed = true;
    QVERIFY(runChain(&installed));
    QVERIFY(!installed);
    const QString offlineRefresh =
        QStringLiteral("warning: Error refreshing \"updates\" "
                       "PackageKit::Transaction::ErrorNoNetwork \"offline\"");
    // All three are started before any has finished.
    QCOMPARE(transactionCalls(packageKit),
             (QStringList{ResolveCall, refreshCall("fedora"), refreshCall("updates"),
                          refreshCall("development"), ResolveCall}));
    // The start lines follow the order of the list and the result lines the order of finishing.
    // "Refresh finished" must come once, after the slowest repository, and the failure of
    // "updates" neither ends the wait early nor prolongs it.
    QCOMPARE(
        m_log->lines(),
        (NothingFound + releaseRefreshLines() +
         QStringList{"debug: Refreshing \"fedora\"", "debug: Refreshing \"updates\"",
                     "debug: Refreshing \"development\"", "debug: \"development\" was refreshed",
                     offlineRefresh, "debug: \"updates\" was not refreshed",
                     "debug: \"fedora\" was refreshed", "debug: Refresh finished"} +
         NothingFound + QStringList{NotOffered}));
}

// The list has three entries but two different names. A wait that counted entries would expect a
// third transaction to finish, which is never started, and runChain() would time out after 20
// seconds.
void TestPackageInstaller::refreshes_a_repository_listed_twice_once()
{
    // The repeated name finishes last: its one refresh ends the wait.
    const QVariantMap script{{"RepoSetData", QVariantMap{{"fedora", QVariantMap{{"delay", 300}}},
                                                         {"development", QVariantMap{}}}}};
    MockPeer packageKit(QStringLiteral("packagekit"), script);
    MockPeer ssu(QStringLiteral("ssu"),
                 {{"mode", RepositoryManager::ReleaseMode},
                  {"release", QStringList{"fedora", "development", "fedora"}}});
    QVERIFY(packageKit.start());
    QVERIFY(ssu.start());

    bool installed = true;
    QVERIFY(runChain(&installed));
    QVERIFY(!installed);
    // "fedora" keeps the place of its first appearance, and the repetition adds no call.
    QCOMPARE(transactionCalls(packageKit), (QStringList{ResolveCall, refreshCall("fedora"),
                                                        refreshCall("development"), ResolveCall}));
    QCOMPARE(m_log->lines().filter(QStringLiteral("Refresh finished")).size(), 1);
    // The quotation mark in the filter leaves out the general line "Refreshing repositories", so
    // just the lines for single repositories are compared.
    QCOMPARE(m_log->lines().filter(QStringLiteral("debug: Refreshing \"")),
             (QStringList{"debug: Refreshing \"fedora\"", "debug: Refreshing \"development\""}));
}

// The repository manager answers and names a repository, but nobody takes the transactions. The
// run must still end with a signal and the result false instead of waiting for a service that is
// absent.
void TestPackageInstaller::gives_up_without_package_kit()
{
    MockPeer ssu(QStringLiteral("ssu"),
                 {{"mode", RepositoryManager::ReleaseMode}, {"release", QStringList{"fedora"}}});
    QVERIFY(ssu.start());

    bool installed = true;
    QVERIFY(runChain(&installed));
    QVERIFY(!installed);
    // Two failed resolves with one refresh between them show that a failure of the second resolve
    // does not start another round. The filters match parts of lines, so the exact status of the
    // failure is left open.
    QCOMPARE(m_log->lines().filter(QStringLiteral("Resolve failed:")).size(), 2);
    QCOMPARE(m_log->lines().filter(QStringLiteral("debug: Refreshing repositories")).size(), 1);
}

// The four Resolve answers are shared by both runs. The first run uses two empty ones; the second
// gets another empty one, refreshes and then finds the package. No repository manager is started,
// so each refresh is a RefreshCache call.
void TestPackageInstaller::a_new_run_starts_from_a_clean_state()
{
    // The first run refreshes and gives up; the second may refresh again.
    const QVariantMap script{
        {"Resolve", QVariantList{answer(Transaction::ExitSuccess), answer(Transaction::ExitSuccess),
                                 answer(Transaction::ExitSuccess),
                                 answer(Transaction::ExitSuccess, {availablePackage(Remote)})}},
        {"InstallPackages", QVariantList{answer(Transaction::ExitSuccess)}}};
    MockPeer packageKit(QStringLiteral("packagekit"), script);
    QVERIFY(packageKit.start());

    // The same installer has to serve both runs, since a new one would have a clean state in any
    // case.
    PackageInstaller installer;
    QSignalSpy done(&installer, &PackageInstaller::finished);
    installer.install();
    QVERIFY(done.wait(20000));
    // The second run starts after the first has reported its end, so the two do not overlap.
    installer.install();
    // The spy still holds the signal of the first run, so the total must reach 2. The wait after
    // it leaves time for a third signal, which the next comparison would catch.
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 2, 20000);
    QTest::qWait(300);
    QCOMPARE(done.size(), 2);
    QCOMPARE(done.at(0).at(0).toBool(), false);
    QCOMPARE(done.at(1).at(0).toBool(), true);
    // The second CacheCall is the point of the test. If the first run left its refresh marked as
    // used, the second would give up after its first empty resolve and the list would end after
    // four calls.
    QCOMPARE(transactionCalls(packageKit),
             (QStringList{ResolveCall, CacheCall, ResolveCall, ResolveCall, CacheCall, ResolveCall,
                          installCall(Remote)}));
}

QTEST_GUILESS_MAIN(TestPackageInstaller)
#include "tst_packageinstaller.moc"
