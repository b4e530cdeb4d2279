#include "system.h"

#include "autotestpreload.h"
#include "debugmove/moverunner.h"
#include "logging.h"
#include "packageinstaller.h"
#include "peers/devicelock.h"
#include "privilege.h"
#include "remoteconnection.h"
#include "units.h"
#include "usbmodes.h"

System::System(QObject *parent) : System(Unconnected{}, parent)
{
    DeviceLock::subscribe(this, SLOT(handleNewDeviceState(int)));
    m_moveRunner->reportHalfDone();
}

System::System(Unconnected, QObject *parent)
    : QObject(parent), m_usbModes(std::make_unique<UsbModes>()),
      m_remoteConnection(std::make_unique<RemoteConnection>(*m_usbModes)),
      m_units(std::make_unique<Units>()), m_packageInstaller(std::make_unique<PackageInstaller>()),
      m_moveRunner(std::make_unique<debugmove::MoveRunner>()),
      m_autoTestPreload(std::make_unique<AutoTestPreload>())
{
    // The signal names the move's outcome by the facade's name for it:
    // queued calls and spies look the type up by that name.
    qRegisterMetaType<DebugMoveResult>("System::DebugMoveResult");
    connect(m_packageInstaller.get(), &PackageInstaller::finished, this,
            &System::developerModePackageInstalled);
    connect(m_moveRunner.get(), &debugmove::MoveRunner::finished, this, &System::debugSymbolsMoved);
}

System::~System() = default;

bool System::isPrivilegedProcess(uint pid)
{
    return isPrivilegedPid(pid);
}

bool System::processOwner(uint pid, ProcessOwner *owner)
{
    return ::processOwner(pid, owner);
}

void System::installDeveloperModePackages()
{
    m_packageInstaller->install();
}

bool System::setRemoteConnectionsAllowed(bool allow)
{
    return m_remoteConnection->setSshPortAccepted(allow);
}

bool System::setRemoteLoginEnabled(bool enable)
{
    return m_remoteConnection->setRemoteLoginEnabled(enable);
}

bool System::moveDebugSymbols(bool toHome, bool force)
{
    m_moveRunner->start(toHome, force);
    return true;
}

bool System::debugSymbolsLaidOut(bool atHome)
{
    return m_moveRunner->laidOut(atHome);
}

bool System::setUnitEnabled(const QString &unit, bool enable)
{
    return m_units->setEnabled(unit, enable);
}

bool System::setAutoTestPreload(bool enable)
{
    return m_autoTestPreload->setGranted(enable);
}

bool System::isDeviceUnlocked()
{
    const PeerReply<int> state = DeviceLock().getState();
    if (state.isErrorReply())
        return answered(state, "DBus call to devicelock failed", QtDebugMsg);
    // No error, but no int either: the state is unknown and counts as locked.
    if (!state.ok()) {
        qCDebug(lcSystem) << "DBus call to devicelock failed, reply of type" << state.signature();
        return false;
    }
    return state.value() == 0;
}

void System::initializeUsbModes()
{
    m_usbModes->initialize();
}

void System::handleNewDeviceState(int newState)
{
    // State 0 is unlocked, as in isDeviceUnlocked(); other values are dropped.
    if (newState == 0)
        emit deviceUnlocked();
}
