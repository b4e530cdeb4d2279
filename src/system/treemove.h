#pragma once

#include "devicepath.h"

#include <QByteArray>

#include <functional>
#include <vector>

// Where a tree stands: the folder that holds it, reached and checked by the
// caller, the tree's name in it, and its device path.
struct TreePlace
{
    int parentFd;
    QByteArray name;
    QByteArray path;
};

// Moves the contents of the folder tree `source` into the folder tree
// `target`. Once every entry is in place at the target and on disk,
// `switchOver` is called to make the target the tree the device reaches;
// only then are the source's entries removed, leaving its top folder empty.
// A link into one of the `relocations`' trees follows its tree; any other
// link keeps naming the same path. An entry that the target has already is
// kept there. The entry `leftOut` of the source top stays where it is.
// False when anything stayed behind; then every entry is whole, under its own
// name, in the source tree or (after the switch) in both.
bool moveTree(const TreePlace &source, const TreePlace &target,
              const std::vector<DevicePath::Relocation> &relocations,
              const std::function<bool()> &switchOver, const QByteArray &leftOut = QByteArray());

// Entries made under a temporary name, until they are complete and on disk.
// Such an entry never holds the only copy of anything: when a move that made
// one was interrupted, the entry goes as a whole.
bool isPartialCopy(const QByteArray &name);
// A temporary name that no other entry of this process uses.
QByteArray partialName();
void removePartial(int directoryFd, const QByteArray &name);
// Removes every such entry in a folder.
void removePartialCopies(int directoryFd);
