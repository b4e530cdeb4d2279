#include "dbusservice.h"
#include "settings/settings.h"

#include <QCoreApplication>

#include <sysexits.h>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    // One daemon per device: one started while another still finishes its work
    // (a debug move after the bus went away) ends before it reads anything.
    if (!Settings::claimForProcess())
        return -1;
    auto *service = new DBusService(&application);
    QObject::connect(service, &DBusService::timeExpired, &application, &QCoreApplication::quit);
    // A temporary failure: the unit counts it as a clean end and does not restart
    // the daemon; the next bus starts it again when a caller asks for it.
    QObject::connect(service, &DBusService::busLost, &application,
                     [] { QCoreApplication::exit(EX_TEMPFAIL); });
    if (!service->start())
        return -1;
    return QCoreApplication::exec();
}
