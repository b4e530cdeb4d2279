#pragma once

#include "devicepath.h"

#include <QByteArray>

#include <vector>

// Moves the contents of the folder tree `source` into `target` (device paths
// below `root`), removing each source entry once its copy is safely on disk.
// A link into one of the `relocations`' trees follows its tree; any other link
// keeps naming the same path. False when anything stayed behind.
bool moveTree(const QByteArray &root, const QByteArray &source, const QByteArray &target,
              const std::vector<DevicePath::Relocation> &relocations);
