#include "autotestpreload.h"

#include "logging.h"
#include "userfolder.h"

namespace {
const QString Home = QStringLiteral("/home/defaultuser");
const QString HomeUser = QStringLiteral("defaultuser");
const QStringList PermissionsFolder{QStringLiteral(".local"), QStringLiteral("share"),
                                    QStringLiteral("pravix")};
const QString PermissionsFile = QStringLiteral("permission.local");
const QByteArray PermissionsContent =
    QByteArrayLiteral("env LD_PRELOAD=/usr/lib/libpravix-driver-hook.so\n");
} // namespace

// Grants the UI test tool its preload by writing the permissions file, and
// withdraws it by removing the file. The user owns the folder, so nothing in
// it is followed or written through.
bool AutoTestPreload::setGranted(bool enable)
{
    const UserFolder folder(Home, HomeUser, PermissionsFolder);
    if (folder.failure() != UserFolder::NoFailure)
        qCWarning(lcSystem) << "Failed to create permissions directory";
    if (folder.failure() == UserFolder::LinkInPath)
        qCWarning(lcSystem) << "Link in the path of the permissions file, not followed:"
                            << folder.failedPath();
    if (!folder.foreignFolder().isEmpty())
        qCWarning(lcSystem) << "Folder in the path of the permissions file not owned by the "
                               "owner of the home, nothing written there:"
                            << folder.foreignFolder();

    if (!enable) {
        // The daemon never writes through a link, so the file it wrote cannot
        // be at the end of the path now: there is nothing to remove.
        return folder.failure() == UserFolder::LinkInPath || folder.removeFile(PermissionsFile);
    }

    int error = 0;
    if (!folder.replaceFile(PermissionsFile, PermissionsContent, &error)) {
        qCDebug(lcSystem) << "Unable to create permssions file:" << qt_error_string(error);
        return false;
    }
    return true;
}
