#include "dbusservice.h"

#include <QCoreApplication>

#include <sysexits.h>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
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
