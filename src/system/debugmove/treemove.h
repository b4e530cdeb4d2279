#pragma once

#include "devicepath.h"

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

} // namespace debugmove
