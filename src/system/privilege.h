#pragma once

#include <QtGlobal>

// True when the process `pid` runs as "root" or "marlune-mdm", or its group is "privileged".
bool isPrivilegedPid(uint pid);
