#pragma once

#include <PackageKit/Transaction>

#include <QObject>
#include <QString>
#include <QStringList>

// The one place through which the controller acts on the device.
class System : public QObject
{
    Q_OBJECT

public:
    // Of type int: holds any value; the controller ignores one outside these three.
    enum DebugMoveResult : int {
        DebugMoveFailed = 0,
        DebugMoveSucceeded = 1,
        DebugMoveNotEnoughSpace = 2,
    };
    Q_ENUM(DebugMoveResult)

    // Follows the device lock on the system bus.
    explicit System(QObject *parent = nullptr);
    ~System() override;

    virtual bool isPrivilegedProcess(uint pid);
    virtual void installDeveloperModePackages();
    virtual bool setRemoteConnectionsAllowed(bool allow);
    virtual bool setRemoteLoginEnabled(bool enable);
    virtual bool moveDebugSymbols(bool toHome, bool force);
    // Whether the debug trees stand as a finished move home (or back) leaves them.
    virtual bool debugSymbolsLaidOut(bool atHome);
    virtual bool setUnitEnabled(const QString &unit, bool enable);
    virtual bool setAutoTestPreload(bool enable);
    virtual bool isDeviceUnlocked();

    // First-run USB set-up: hides the developer USB mode outside the emulator.
    virtual void initializeUsbModes();

signals:
    void deviceUnlocked();
    void developerModePackageInstalled(bool installed);
    void debugSymbolsMoved(System::DebugMoveResult state);

protected:
    // For a stand-in of the device: follows nothing on any bus.
    struct Unconnected
    {
    };
    explicit System(Unconnected, QObject *parent = nullptr);

private slots:
    void handleNewDeviceState(int newState);

private:
    bool setDeveloperUsbModeEnabled(bool enabled);

    // The package chain, in the order its steps run.
    void resolveDeveloperModePackage();
    void notePackage(PackageKit::Transaction::Info info, const QString &id);
    void finishResolve(PackageKit::Transaction::Exit status, uint runtime);
    void installResolvedPackage();
    void finishInstall(PackageKit::Transaction::Exit status, uint runtime);
    void refreshRepositories();
    void finishCacheRefresh(PackageKit::Transaction::Exit status, uint runtime);
    void finishRepositoryRefresh(const QString &name, PackageKit::Transaction::Exit status);
    QStringList requestRepositories();

    // State of the current package installation run.
    QString packageId;
    bool repositoriesRefreshed = false;
    bool alreadyInstalled = false;
    QStringList pendingRepositories;
};
