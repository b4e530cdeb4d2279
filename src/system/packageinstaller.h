#pragma once

#include <PackageKit/Transaction>

#include <QObject>
#include <QString>
#include <QStringList>

// Installs the developer mode package through PackageKit: resolves it,
// installs it when needed, and at most once per run refreshes the device's
// repositories and tries again. Each run ends with one finished().
class PackageInstaller : public QObject
{
    Q_OBJECT

public:
    explicit PackageInstaller(QObject *parent = nullptr);

    // Starts a run from a clean state.
    void install();

signals:
    void finished(bool installed);

private:
    // The chain, in the order its steps run.
    void resolvePackage();
    void notePackage(PackageKit::Transaction::Info info, const QString &id);
    void finishResolve(PackageKit::Transaction::Exit status, uint runtime);
    void installResolvedPackage();
    void finishInstall(PackageKit::Transaction::Exit status, uint runtime);
    void refreshRepositories();
    void finishCacheRefresh(PackageKit::Transaction::Exit status, uint runtime);
    void finishRepositoryRefresh(const QString &name, PackageKit::Transaction::Exit status);
    QStringList requestRepositories();

    // State of the current run.
    QString packageId;
    bool repositoriesRefreshed = false;
    bool alreadyInstalled = false;
    QStringList pendingRepositories;
};
