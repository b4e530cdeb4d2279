#pragma once

#include <QStringList>

// Where the debug trees stand, as anyone can read it from the file system.
// The service moves them only through a request, so a layout that is
// neither of the two finished ones means a move is under way, or was cut and
// is finished by the next request.
namespace DebugLayout {

// True when both trees stand as a finished move home (`atHome`) or back
// leaves them: each root path a link to its tree under /home/.system, or
// neither a link there nor a tree under /home/.system. The service checks
// more (what an interrupted move left beside the trees), so a layout that
// fails here fails there too.
bool finished(bool atHome);

// Where the moves kept entries that still changed while they moved, for the
// layout of home debug `atHome`: folders beside the root paths, and a home
// tree left behind after a move back.
QStringList kept(bool atHome);

} // namespace DebugLayout
