#pragma once

#include "devicepath.h"

#include <QByteArray>

#include <vector>

// Where a tree stands: the folder that holds it, reached and checked by the
// caller, the tree's name in it, and its device path.
struct TreePlace
{
    int parentFd;
    QByteArray name;
    QByteArray path;
};

// Moves the contents of the tree `source` into the tree `target`, which is
// made when missing, and removes the source tree once everything is in place
// and on disk. A link into one of the `relocations`' trees follows its tree;
// any other link keeps naming the same path. An entry that the target has
// already is kept there. False when the move could not go through; then
// every entry is whole in one of the two trees, under its own name.
bool moveTree(const TreePlace &source, const TreePlace &target,
              const std::vector<DevicePath::Relocation> &relocations);
