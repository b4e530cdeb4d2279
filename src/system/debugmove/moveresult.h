#pragma once

#include <QObject>

namespace debugmove {
Q_NAMESPACE

// How a move of both debug trees ended. Of type int: holds any value; the
// controller ignores one outside these three.
enum DebugMoveResult : int {
    DebugMoveFailed = 0,
    DebugMoveSucceeded = 1,
    DebugMoveNotEnoughSpace = 2,
};
Q_ENUM_NS(DebugMoveResult)

} // namespace debugmove
