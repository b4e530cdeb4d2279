#pragma once

#include "system/debugmove/moveresult.h"
#include "system/privilege.h"

#include <QObject>
#include <QString>

#include <memory>

class AutoTestPreload;
class PackageInstaller;
class RemoteConnection;
class Units;
class UsbModes;
namespace debugmove {
class MoveRunner;
}

// The one place through which the controller acts on the device. Each
// operation is done by one module of its own; the device lock and the
// privilege check are the facade's own.
class System : public QObject
{
    Q_OBJECT

public:
    // How a move of the debug trees ended, declared with the move; the
    // signal below names it System::DebugMoveResult.
    using DebugMoveResult = debugmove::DebugMoveResult;
    static constexpr DebugMoveResult DebugMoveFailed = debugmove::DebugMoveFailed;
    static constexpr DebugMoveResult DebugMoveSucceeded = debugmove::DebugMoveSucceeded;
    static constexpr DebugMoveResult DebugMoveNotEnoughSpace = debugmove::DebugMoveNotEnoughSpace;

    // Follows the device lock on the system bus.
    explicit System(QObject *parent = nullptr);
    ~System() override;

    // system.cpp, from the owner and group of the process.
    virtual bool isPrivilegedProcess(uint pid);
    // system.cpp: the owner and group that the privilege check looks at;
    // false when there is no such process.
    virtual bool processOwner(uint pid, ProcessOwner *owner);
    // PackageInstaller; developerModePackageInstalled() follows.
    virtual void installDeveloperModePackages();
    // RemoteConnection: the firewall rule for the SSH port.
    virtual bool setRemoteConnectionsAllowed(bool allow);
    // RemoteConnection: remote login, with the developer USB mode following.
    virtual bool setRemoteLoginEnabled(bool enable);
    // debugmove::MoveRunner; debugSymbolsMoved() follows.
    virtual bool moveDebugSymbols(bool toHome, bool force);
    // debugmove::MoveRunner: whether the debug trees stand as a finished move home
    // (or back) leaves them.
    virtual bool debugSymbolsLaidOut(bool atHome);
    // Units.
    virtual bool setUnitEnabled(const QString &unit, bool enable);
    // AutoTestPreload.
    virtual bool setAutoTestPreload(bool enable);
    // system.cpp, from the device lock.
    virtual bool isDeviceUnlocked();
    // UsbModes: first-run set-up, hides the developer USB mode outside the
    // emulator.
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
    // The modules make no call on any bus until asked to act.
    const std::unique_ptr<UsbModes> m_usbModes;
    const std::unique_ptr<RemoteConnection> m_remoteConnection;
    const std::unique_ptr<Units> m_units;
    const std::unique_ptr<PackageInstaller> m_packageInstaller;
    const std::unique_ptr<debugmove::MoveRunner> m_moveRunner;
    const std::unique_ptr<AutoTestPreload> m_autoTestPreload;
};
