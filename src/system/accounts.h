#pragma once

#include <QString>

#include <sys/types.h>

// Lookups in the user and group database of the device.

// The name of the user `uid`; empty when there is none.
QString userName(uid_t uid);
// The name of the group `gid`; empty when there is none.
QString groupName(gid_t gid);
// The user id and primary group of the user `name`; false when there is none.
bool userIds(const QString &name, uid_t *uid, gid_t *gid);
