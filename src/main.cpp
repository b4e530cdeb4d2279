#include "dbusservice.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    auto *service = new DBusService(&application);
    QObject::connect(service, &DBusService::timeExpired, &application, &QCoreApplication::quit);
    if (!service->start())
        return -1;
    return QCoreApplication::exec();
}
