/*
 * Installs one fixed package through PackageKit as a chain of asynchronous steps: resolve the
 * name, install the id found and, if either fails, refresh the repositories and resolve once more.
 * Each step starts a transaction and returns; the handler of its `finished` signal picks the next
 * step from members shared by the whole run. repositoriesRefreshed allows a single refresh, so the
 * chain cannot loop, and finished(bool) reports the outcome. install() resets those members, so a
 * new run must wait for that signal.
 */
#include "packageinstaller.h"

#include "logging.h"
#include "peers/repositorymanager.h"
#include "ssurepo.h"

#include <PackageKit/Daemon>

using PackageKit::Daemon;
using PackageKit::Transaction;

namespace {
const QString DeveloperModePackage = QStringLiteral("developer-mode-remote");
} // namespace

PackageInstaller::PackageInstaller(QObject *parent) : QObject(parent)
{
    registerSsuRepoTypes();
}

void PackageInstaller::install()
{
    // State left by an earlier run would mislead this one: a set flag would skip the refresh, and
    // an old id would win over the one found now.
    repositoriesRefreshed = false;
    alreadyInstalled = false;
    packageId.clear();
    pendingRepositories.clear();
    resolvePackage();
}

void PackageInstaller::resolvePackage()
{
    Transaction *resolve = Daemon::resolve(DeveloperModePackage, Transaction::FilterNewest);
    // Errors are only logged here; the status that comes with `finished` decides what happens
    // next.
    connect(resolve, &Transaction::errorCode, this,
            [](Transaction::Error error, const QString &details) {
                qCWarning(lcSystem) << "Resolve error:" << error << details;
            });
    connect(resolve, &Transaction::package, this, &PackageInstaller::notePackage);
    connect(resolve, &Transaction::finished, this, &PackageInstaller::finishResolve);
}

// The first available package is the one to install, also in a later resolve
// of the same run.
void PackageInstaller::notePackage(Transaction::Info info, const QString &id)
{
    qCDebug(lcSystem) << "Package info" << info;
    if (info == Transaction::InfoAvailable) {
        if (packageId.isEmpty())
            packageId = id;
    } else if (info == Transaction::InfoInstalled) {
        alreadyInstalled = true;
    }
}

void PackageInstaller::finishResolve(Transaction::Exit status, uint runtime)
{
    // Checked before packageId, since a resolve can report both an installed and an available
    // version; the installed one ends the run without an update.
    if (status == Transaction::ExitSuccess && alreadyInstalled) {
        qCDebug(lcSystem) << "Packages installed already";
        emit finished(true);
        return;
    }
    if (status == Transaction::ExitSuccess && !packageId.isEmpty()) {
        qCDebug(lcSystem) << "Resolve finished:" << status << "in" << runtime << "ms";
        installResolvedPackage();
        return;
    }
    qCWarning(lcSystem) << "Resolve failed:" << status;
    // A resolve that ran to its end failed by finding nothing.
    if (status == Transaction::ExitSuccess)
        qCWarning(lcSystem) << "Resolve found" << DeveloperModePackage
                            << "neither installed nor available";
    // After the first resolve this leads to the refresh and a second resolve; after the second,
    // the flag is set and the run ends with false.
    if (!repositoriesRefreshed) {
        refreshRepositories();
        return;
    }
    if (status == Transaction::ExitSuccess)
        qCWarning(lcSystem) << "No repository offers" << DeveloperModePackage;
    emit finished(false);
}

void PackageInstaller::installResolvedPackage()
{
    qCDebug(lcSystem) << "Installing" << packageId;
    // With this flag PackageKit refuses packages that are not signed by a known key; such a
    // refusal arrives in finishInstall() as a failed status.
    Transaction *installation =
        Daemon::installPackage(packageId, Transaction::TransactionFlagOnlyTrusted);
    connect(installation, &Transaction::errorCode, this,
            [](Transaction::Error error, const QString &details) {
                qCWarning(lcSystem) << "Installation error:" << error << details;
            });
    connect(installation, &Transaction::finished, this, &PackageInstaller::finishInstall);
}

// After a refresh a failed installation ends the run as well.
void PackageInstaller::finishInstall(Transaction::Exit status, uint runtime)
{
    if (status == Transaction::ExitSuccess || repositoriesRefreshed) {
        qCDebug(lcSystem) << "Installation finished:" << status << "in" << runtime << "ms";
        emit finished(status == Transaction::ExitSuccess);
        return;
    }
    qCWarning(lcSystem) << "Installation failed:" << status;
    refreshRepositories();
}

void PackageInstaller::refreshRepositories()
{
    qCDebug(lcSystem) << "Refreshing repositories";
    // Set before any transaction starts, as finishResolve() and finishInstall() read it to know
    // that no second refresh is due.
    repositoriesRefreshed = true;
    // A name listed twice is refreshed once, so that its second finish
    // cannot start a second resolve and end the run twice.
    pendingRepositories = requestRepositories();
    pendingRepositories.removeDuplicates();

    if (pendingRepositories.isEmpty()) {
        qCDebug(lcSystem) << "Let package kit decide which repositories to refresh";
        // `false` means not forced: PackageKit may keep cached data it still holds to be valid.
        Transaction *refresh = Daemon::refreshCache(false);
        connect(refresh, &Transaction::errorCode, this,
                [](Transaction::Error error, const QString &details) {
                    qCWarning(lcSystem) << "Refresh error:" << error << details;
                });
        connect(refresh, &Transaction::finished, this, &PackageInstaller::finishCacheRefresh);
        return;
    }

    // Started side by side; the resolve runs again when the last one has finished.
    const QStringList repositories = pendingRepositories;
    // The loop runs over a copy because finishRepositoryRefresh() removes names from the member.
    for (const QString &name : repositories) {
        qCDebug(lcSystem) << "Refreshing" << name;
        Transaction *refresh =
            Daemon::repoSetData(name, QStringLiteral("refresh-now"), QStringLiteral("false"));
        // `name` is captured by value: the loop's reference is gone by the time the signal
        // arrives.
        connect(refresh, &Transaction::errorCode, this,
                [name](Transaction::Error error, const QString &details) {
                    qCWarning(lcSystem) << "Error refreshing" << name << error << details;
                });
        connect(refresh, &Transaction::finished, this,
                [this, name](Transaction::Exit status) { finishRepositoryRefresh(name, status); });
    }
}

// Whatever the cache refresh gave, the resolve runs again.
void PackageInstaller::finishCacheRefresh(Transaction::Exit status, uint runtime)
{
    qCDebug(lcSystem) << "Package cache refreshed" << status << "in" << runtime << "ms";
    // The line above ends the transaction whatever its outcome.
    if (status != Transaction::ExitSuccess)
        qCWarning(lcSystem) << "Package cache refresh failed:" << status
                            << "(the resolve runs again with the cache as it is)";
    resolvePackage();
}

// A failed repository refresh counts as finished, too.
void PackageInstaller::finishRepositoryRefresh(const QString &name, Transaction::Exit status)
{
    qCDebug(lcSystem) << name << "was"
                      << (status == Transaction::ExitSuccess ? "refreshed" : "not refreshed");
    // With A and B pending, the end of A leaves B and nothing more happens; the end of B empties
    // the list and starts the one resolve.
    pendingRepositories.removeAll(name);
    if (pendingRepositories.isEmpty()) {
        qCDebug(lcSystem) << "Refresh finished";
        resolvePackage();
    }
}

// A failed request returns an empty list, which refreshRepositories() answers with a refresh of
// the whole cache instead of ending the run.
QStringList PackageInstaller::requestRepositories()
{
    qCDebug(lcSystem) << "Requesting repositories";
    QStringList names;
    const RepositoryManager manager;

    const PeerReply<int> mode = manager.deviceMode();
    if (!mode.ok()) {
        qCWarning(lcSystem) << "Failed to get device mode";
        return names;
    }
    // The mode is tested bit by bit: with both bits set, RnD wins; with neither, `rnd` is false
    // and the release repositories are listed.
    const bool rnd = mode.value() & RepositoryManager::RndMode;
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
