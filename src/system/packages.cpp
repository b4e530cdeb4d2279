#include "system.h"

#include "logging.h"

#include <QTimer>

// Not available on this build yet.
void System::installDeveloperModePackages()
{
    qCWarning(lcSystem) << "Package installation is not available on this build";
    QTimer::singleShot(0, this, [this] { emit developerModePackageInstalled(false); });
}

void System::resolveDeveloperModePackage() {}

void System::refreshRepositories() {}

QStringList System::requestRepositories()
{
    return QStringList();
}
