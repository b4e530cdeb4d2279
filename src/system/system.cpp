#include "system.h"

#include "devicelock.h"
#include "logging.h"
#include "ssurepo.h"

System::System(QObject *parent) : QObject(parent)
{
    DeviceLock::subscribe(this, SLOT(handleNewDeviceState(int)));
    registerSsuRepoTypes();
}

System::~System() = default;

bool System::isPrivilegedProcess(uint pid)
{
    return isPrivilegedPid(pid);
}

bool System::isDeviceUnlocked()
{
    int state = -1;
    QString error;
    if (!DeviceLock().getState(&state, &error)) {
        qCDebug(lcSystem) << "DBus call to devicelock failed" << error;
        return false;
    }
    return state == 0;
}

void System::handleNewDeviceState(int newState)
{
    if (newState == 0)
        emit deviceUnlocked();
}
