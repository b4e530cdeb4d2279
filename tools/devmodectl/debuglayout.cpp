/*
 * Reads the links and folders of both debug trees afresh on each call, changing nothing, so an
 * answer holds only for that moment.
 */
#include "debuglayout.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

namespace {
const QString HomeBase = QStringLiteral("/home/.system");
const char *const Trees[] = {"/usr/lib/debug", "/usr/src/debug"};
} // namespace

namespace DebugLayout {

bool finished(bool atHome)
{
    for (const char *tree : Trees) {
        const QFileInfo root(QString::fromLatin1(tree));
        const QFileInfo home(HomeBase + QLatin1String(tree));
        const bool linkedHome = root.isSymLink() && root.symLinkTarget() == home.filePath();
        // exists() follows links: a link at the home path counts as there.
        const bool homeThere = home.exists() || home.isSymLink();
        // isDir() follows links, so a link at the home path must be ruled out separately. For the
        // layout moved back, a missing root path passes too.
        if (atHome ? !(linkedHome && home.isDir() && !home.isSymLink()) : linkedHome || homeThere)
            return false;
    }
    return true;
}

QStringList kept(bool atHome)
{
    QStringList places;
    for (const char *tree : Trees) {
        const QFileInfo root(QString::fromLatin1(tree));
        // For /usr/lib/debug this lists folders in /usr/lib such as debug.devmode-kept-1.
        const QFileInfoList beside =
            QDir(root.path())
                .entryInfoList({root.fileName() + QStringLiteral(".devmode-kept-*")},
                               QDir::Dirs | QDir::Hidden);
        for (const QFileInfo &folder : beside)
            places << folder.filePath();
        const QFileInfo home(HomeBase + QLatin1String(tree));
        // With home debug on, this folder is the tree in use, not a leftover, so it is left out.
        if (!atHome && home.isDir() && !home.isSymLink())
            places << home.filePath();
    }
    return places;
}

} // namespace DebugLayout
