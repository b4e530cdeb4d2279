#include "moverunner.h"

#include "debugtrees.h"
#include "logging.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

namespace debugmove {

namespace {
// Where one tree stands, as a person reading the log would check it.
const char *placeOf(const QString &rootPath)
{
    const QFileInfo root(rootPath);
    const bool atHome = QFileInfo(QStringLiteral("/home/.system") + rootPath).isDir();
    if (root.isSymLink())
        return atHome ? "a link to its home tree" : "a link to a missing home tree";
    if (root.isDir())
        return atHome ? "a folder, its home tree beside it" : "a folder";
    return atHome ? "missing, its home tree there" : "missing";
}
} // namespace

MoveRunner::MoveRunner(QObject *parent) : QObject(parent)
{
}

void MoveRunner::start(bool toHome, bool force)
{
    auto *watcher = new QFutureWatcher<DebugMoveResult>();
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        emit finished(watcher->result());
        watcher->deleteLater();
    });
    watcher->setFuture(
        QtConcurrent::run(&DebugTrees::runMove, QByteArrayLiteral("/"), toHome, force));
}

bool MoveRunner::laidOut(bool atHome) const
{
    return DebugTrees::laidOut(QByteArrayLiteral("/"), atHome);
}

// Nothing is changed at start: the next accepted home debug request, on or
// off, moves both trees to where it asks, finishing or undoing the cut move.
void MoveRunner::reportHalfDone() const
{
    if (laidOut(true) || laidOut(false))
        return;
    const QString library = QStringLiteral("/usr/lib/debug");
    const QString sources = QStringLiteral("/usr/src/debug");
    qCWarning(lcSystem) << "Debug trees found half moved by a move that was cut short:" << library
                        << placeOf(library) << "and" << sources << placeOf(sources)
                        << "- the next home debug request, on or off, moves both to where it asks";
}

} // namespace debugmove
