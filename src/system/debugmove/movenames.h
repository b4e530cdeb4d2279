#pragma once

#include "system/fs/folder.h"

#include <QByteArray>

#include <vector>

namespace debugmove {

// The names a move gives entries on disk, and how it reads them back.

// A temporary name that no one can guess, for an entry made in a folder that
// only root can change, until it is complete and on disk.
QByteArray partialName();
// A name for an entry kept beside another of the name `name`.
QByteArray keptName(const QByteArray &name);
// The folders of a folder that only root can change that a move left beside
// the entry `name`, holding what still changed while it moved: root's own,
// named keptName(name).
std::vector<fs::Entry> keptFolders(int directoryFd, const QByteArray &name);
// Whether an entry, looked up in a folder that only root can change, is one
// that this daemon made under a temporary name. Nowhere else does a name
// tell anything.
bool isOwnPartial(const fs::Entry &entry);
// The entries of a folder that only root can change that isOwnPartial().
std::vector<fs::Entry> ownPartials(int directoryFd);

// A warning that a step of a move failed on an entry, with the error.
void warnMoveFailed(const char *step, const QByteArray &path, int error);

} // namespace debugmove
