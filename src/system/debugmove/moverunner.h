#pragma once

#include "moveresult.h"

#include <QObject>

namespace debugmove {

// Runs the debug tree moves of the device on the worker pool, off the main
// thread, and announces how each one ended.
class MoveRunner : public QObject
{
    Q_OBJECT

public:
    explicit MoveRunner(QObject *parent = nullptr);

    // Starts moving both trees to home (`toHome`) or back; finished() follows.
    void start(bool toHome, bool force);
    // Whether the trees stand as a finished move home (or back) leaves them.
    bool laidOut(bool atHome) const;
    // Logs trees that a cut move left neither at home nor back, and what the
    // next request does with them.
    void reportHalfDone() const;

signals:
    void finished(debugmove::DebugMoveResult result);
};

} // namespace debugmove
