#pragma once

#include "moveresult.h"

#include <QByteArray>

namespace debugmove {

// Moves the debug symbol and debug source trees between the root file system
// and "/home/.system". Every path here is a device path ("/usr/lib/debug"),
// taken below `root`, the folder that stands for the device's "/" ("/" in the
// daemon). Links inside the trees are read and written as the device sees
// them, so a tree moved below another root is laid out exactly as on a device.
namespace DebugTrees {

// The whole move, as the worker runs it: both trees to home, or both back.
DebugMoveResult runMove(const QByteArray &root, bool toHome, bool force);

// Moves one tree (a root path such as "/usr/lib/debug") to home and leaves a
// link to it at the root path.
bool moveDebugDirectoryToHome(const QByteArray &root, const QByteArray &rootPath);

// Moves both trees back from home, when the root file system has room for
// them (or drops them when it has not and `force` is set).
DebugMoveResult moveDebugSymbolsBack(const QByteArray &root, bool force);

// Whether both trees stand as a finished move home (`atHome`) or back leaves
// them: each root path a link to its home tree, or no home tree left.
bool laidOut(const QByteArray &root, bool atHome);

// Bytes the entries of a tree take, as the room check counts them.
qint64 directoryTreeSize(const QByteArray &root, const QByteArray &directory);

} // namespace DebugTrees

} // namespace debugmove
