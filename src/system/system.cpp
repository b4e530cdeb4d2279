#include "system.h"

#include "logging.h"
#include "peers/devicelock.h"
#include "privilege.h"
#include "ssurepo.h"

System::System(QObject *parent) : System(Unconnected{}, parent)
{
    DeviceLock::subscribe(this, SLOT(handleNewDeviceState(int)));
}

System::System(Unconnected, QObject *parent) : QObject(parent)
{
    registerSsuRepoTypes();
}

System::~System() = default;

bool System::isPrivilegedProcess(uint pid)
{
    return isPrivilegedPid(pid);
}

bool System::isDeviceUnlocked()
{
    const PeerReply<int> state = DeviceLock().getState();
    if (state.isErrorReply())
        return answered(state, "DBus call to devicelock failed", QtDebugMsg);
    if (!state.ok()) {
        qCDebug(lcSystem) << "DBus call to devicelock failed, reply of type" << state.signature();
        return false;
    }
    return state.value() == 0;
}

void System::handleNewDeviceState(int newState)
{
    if (newState == 0)
        emit deviceUnlocked();
}
