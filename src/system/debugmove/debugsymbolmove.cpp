/*
 * Wraps the DebugSymbols functions for the root "/": a move runs on a pool thread, the layout
 * check in the caller's.
 */
#include "debugsymbolmove.h"

#include "debugsymbols.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

DebugSymbolMove::DebugSymbolMove(QObject *parent) : QObject(parent)
{
}

void DebugSymbolMove::start(bool toHome, bool force)
{
    auto *watcher = new QFutureWatcher<System::DebugMoveResult>();
    // Connected before setFuture, so that even a move that ends at once is announced.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        emit finished(watcher->result());
        watcher->deleteLater();
    });
    watcher->setFuture(
        QtConcurrent::run(&DebugSymbols::runMove, QByteArrayLiteral("/"), toHome, force));
}

bool DebugSymbolMove::laidOut(bool atHome) const
{
    return DebugSymbols::laidOut(QByteArrayLiteral("/"), atHome);
}
