// The smallest Qt D-Bus service that answers like the daemon does: an adaptor
// generated from an introspection file, the object registered at "/" with
// ExportAdaptors and a well-known name, one boolean method. The benchmark
// compares the daemon's start-up, memory and throughput against it.
#include "minimaladaptor.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>

namespace {
const QString ServiceName = QStringLiteral("zorvex.benchmark.minimal");
const QString ObjectPath = QStringLiteral("/");
} // namespace

class MinimalService : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

public slots:
    bool IsEnabled() { return false; }
};

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    auto *service = new MinimalService(&application);
    new MinimalAdaptor(service);

    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() ||
        !bus.registerObject(ObjectPath, service, QDBusConnection::ExportAdaptors) ||
        !bus.registerService(ServiceName))
        return -1;
    return application.exec();
}

#include "minimalservice.moc"
