/*
 * Implements the part of System that gets the developer mode package onto the device, as
 * PackageKit transactions linked by signals. The direct path is resolve, notePackage(),
 * finishResolve(), install, finishInstall(); a failure in either half detours once through
 * refreshRepositories() and starts again at the resolve. The steps share packageId,
 * alreadyInstalled, repositoriesRefreshed and pendingRepositories, so only one run may be under
 * way at a time.
 */
#include "system.h"

#include "logging.h"
#include "peers/repositorymanager.h"

#include <PackageKit/Daemon>

using PackageKit::Daemon;
using PackageKit::Transaction;

namespace {
const QString DeveloperModePackage = QStringLiteral("developer-mode-remote");
} // namespace

// One run: resolve, install when needed, and at most once refresh the
// repositories and try again. Ends with one developerModePackageInstalled().
void System::installDeveloperModePackages()
{
    // These members outlive a run, so they are reset first; a leftover alreadyInstalled would turn
    // the next successful resolve into a finished run.
    repositoriesRefreshed = false;
    alreadyInstalled = false;
    packageId.clear();
    pendingRepositories.clear();
    resolveDeveloperModePackage();
}

// Does not wait for a result: the package signals fill in packageId and alreadyInstalled, and
// finishResolve() reads them once the transaction is over.
void System::resolveDeveloperModePackage()
{
    Transaction *resolve = Daemon::resolve(DeveloperModePackage, Transaction::FilterNewest);
    connect(resolve, &Transaction::errorCode, this,
            [](Transaction::Error error, const QString &details) {
                qCWarning(lcSystem) << "Resolve error:" << error << details;
            });
    connect(resolve, &Transaction::package, this, &System::notePackage);
    connect(resolve, &Transaction::finished, this, &System::finishResolve);
}

// The first available package is the one to install, also in a later resolve
// of the same run.
void System::notePackage(Transaction::Info info, const QString &id)
{
    qCDebug(lcSystem) << "Package info" << info;
    if (info == Transaction::InfoAvailable) {
        if (packageId.isEmpty())
            packageId = id;
    } else if (info == Transaction::InfoInstalled) {
        alreadyInstalled = true;
    }
}

void System::finishResolve(Transaction::Exit status, uint runtime)
{
    // An installed package ends the run here even if packageId also holds an available one.
    if (status == Transaction::ExitSuccess && alreadyInstalled) {
        qCDebug(lcSystem) << "Packages installed already";
        emit developerModePackageInstalled(true);
        return;
    }
    if (status == Transaction::ExitSuccess && !packageId.isEmpty()) {
        qCDebug(lcSystem) << "Resolve finished:" << status << "in" << runtime << "ms";
        installResolvedPackage();
        return;
    }
    qCWarning(lcSystem) << "Resolve failed:" << status;
    // A successful exit without a package also comes here, since a refresh may make the package
    // show up.
    if (!repositoriesRefreshed) {
        refreshRepositories();
        return;
    }
    if (status == Transaction::ExitSuccess)
        qCWarning(lcSystem) << "No repository offers" << DeveloperModePackage;
    emit developerModePackageInstalled(false);
}

void System::installResolvedPackage()
{
    qCDebug(lcSystem) << "Installing" << packageId;
    Transaction *install =
        Daemon::installPackage(packageId, Transaction::TransactionFlagOnlyTrusted);
    connect(install, &Transaction::errorCode, this,
            [](Transaction::Error error, const QString &details) {
                qCWarning(lcSystem) << "Installation error:" << error << details;
            });
    connect(install, &Transaction::finished, this, &System::finishInstall);
}

// After a refresh a failed installation ends the run as well.
void System::finishInstall(Transaction::Exit status, uint runtime)
{
    // With repositoriesRefreshed false, a failure falls through to the refresh; with it true, the
    // same failure emits false.
    if (status == Transaction::ExitSuccess || repositoriesRefreshed) {
        qCDebug(lcSystem) << "Installation finished:" << status << "in" << runtime << "ms";
        emit developerModePackageInstalled(status == Transaction::ExitSuccess);
        return;
    }
    qCWarning(lcSystem) << "Installation failed:" << status;
    refreshRepositories();
}

void System::refreshRepositories()
{
    qCDebug(lcSystem) << "Refreshing repositories";
    // Limits the run to one refresh: both finishResolve() and finishInstall() give up on a failure
    // once it is set.
    repositoriesRefreshed = true;
    // A name listed twice is refreshed once, so that its second finish
    // cannot start a second resolve and end the run twice.
    pendingRepositories = requestRepositories();
    pendingRepositories.removeDuplicates();

    // No names, for whatever reason, means one cache refresh instead of a transaction per
    // repository.
    if (pendingRepositories.isEmpty()) {
        qCDebug(lcSystem) << "Let package kit decide which repositories to refresh";
        Transaction *refresh = Daemon::refreshCache(false);
        connect(refresh, &Transaction::errorCode, this,
                [](Transaction::Error error, const QString &details) {
                    qCWarning(lcSystem) << "Refresh error:" << error << details;
                });
        connect(refresh, &Transaction::finished, this, &System::finishCacheRefresh);
        return;
    }

    // Started side by side; the resolve runs again when the last one has finished.
    const QStringList repositories = pendingRepositories;
    // finishRepositoryRefresh() shrinks pendingRepositories, so the loop needs a list of its own
    // that stays unchanged.
    for (const QString &name : repositories) {
        qCDebug(lcSystem) << "Refreshing" << name;
        Transaction *refresh =
            Daemon::repoSetData(name, QStringLiteral("refresh-now"), QStringLiteral("false"));
        connect(refresh, &Transaction::errorCode, this,
                [name](Transaction::Error error, const QString &details) {
                    qCWarning(lcSystem) << "Error refreshing" << name << error << details;
                });
        // `name` is captured by value because the lambda can run after the loop variable is gone.
        connect(refresh, &Transaction::finished, this,
                [this, name](Transaction::Exit status) { finishRepositoryRefresh(name, status); });
    }
}

// Whatever the cache refresh gave, the resolve runs again.
void System::finishCacheRefresh(Transaction::Exit status, uint runtime)
{
    qCDebug(lcSystem) << "Package cache refreshed" << status << "in" << runtime << "ms";
    resolveDeveloperModePackage();
}

// A failed repository refresh counts as finished, too.
void System::finishRepositoryRefresh(const QString &name, Transaction::Exit status)
{
    qCDebug(lcSystem) << name << "was"
                      << (status == Transaction::ExitSuccess ? "refreshed" : "not refreshed");
    // The list serves as the countdown: of three names, the first two finishes leave it non-empty
    // and the third one resolves again.
    pendingRepositories.removeAll(name);
    if (pendingRepositories.isEmpty()) {
        qCDebug(lcSystem) << "Refresh finished";
        resolveDeveloperModePackage();
    }
}

// Asks for the mode first because it decides which set listRepos() is asked for. An error in
// either call gives an empty list, which the caller answers with the cache refresh.
QStringList System::requestRepositories()
{
    qCDebug(lcSystem) << "Requesting repositories";
    QStringList names;
    const RepositoryManager manager;

    const PeerReply<int> mode = manager.deviceMode();
    if (!mode.ok()) {
        qCWarning(lcSystem) << "Failed to get device mode";
        return names;
    }
    // The flags are single bits: 0x2 gives true, 0x4 gives false, and 0x6 gives true because
    // RndMode takes precedence.
    const bool rnd = mode.value() & RepositoryManager::RndMode;
    // A mode with neither bit, such as 0x1, only changes the log; rnd stays false.
    if (rnd || (mode.value() & RepositoryManager::ReleaseMode))
        qCDebug(lcSystem) << "Requesting" << (rnd ? "RnD" : "Release") << "repositories";
    else
        qCWarning(lcSystem) << "Unknown device mode. Release repositories will be requested";

    const PeerReply<QList<SsuRepo>> repos = manager.listRepos(rnd);
    if (!repos.ok()) {
        qCWarning(lcSystem) << "Failed to get repositories";
        return names;
    }
    for (const SsuRepo &repo : repos.value())
        names << repo.name;
    return names;
}
