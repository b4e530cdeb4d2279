#pragma once

#include "devicepath.h"
#include "system/fs/folder.h"

#include <QByteArray>

#include <functional>
#include <vector>

namespace debugmove {

// Where a tree stands: the folder that holds it, reached and checked by the
// caller, the tree's name in it, and its device path.
struct TreePlace
{
    int parentFd;
    QByteArray name;
    QByteArray path;
};

enum class TreeMoveOutcome {
    NotSwitched,  // nothing switched: every entry is whole in the source tree
    Switched,     // the target is the tree in use and the source is empty
    LeftInSource, // switched, but what changed meanwhile stays in the source
};

// Moves the contents of the folder tree `source` into the folder tree
// `target`. Once every entry is in place at the target and on disk,
// `switchOver` is called to make the target the tree the device reaches;
// only then are the source's entries removed, each only when it is still the
// entry that was moved and has not changed since. What appeared or changed
// meanwhile is moved by further passes, and what still changes then stays in
// the source. A link into one of the `relocations`' trees follows its tree;
// any other link keeps naming the same path. Where the target has an entry
// of a name already, an equal one is kept and a different one is kept too,
// the newer under the name and the other beside it (warned). The entry
// `leftOut` of the source top stays where it is. Every failure is warned
// with its step, entry and error.
// `inUse` says which tree the device reaches while the move runs: the
// source, until the switch, or the target already (a move finished or added
// to). A folder both have takes its times from that one: the other may be
// what an earlier move cut short was emptying.
enum class InUse { Source, Target };
TreeMoveOutcome moveTree(const TreePlace &source, const TreePlace &target,
                         const std::vector<DevicePath::Relocation> &relocations,
                         const std::function<bool()> &switchOver, InUse inUse,
                         const QByteArray &leftOut = QByteArray());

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
