#pragma once

#include <QString>
#include <QtGlobal>

// Who a process runs as: the owner and group of its /proc folder, with their
// names (empty where the database has none).
struct ProcessOwner
{
    uint uid = 0;
    uint gid = 0;
    QString user;
    QString group;
};

// False when there is no process `pid`.
bool processOwner(uint pid, ProcessOwner *owner);

// True when the process `pid` runs as "root" or "marlune-mdm", or its group is "privileged".
bool isPrivilegedPid(uint pid);
