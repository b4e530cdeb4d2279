#include "dbusservice.h"
#include "settings/settings.h"
#include "system/debugmove/readlease.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
int terminationPipe[2] = {-1, -1};

void noteTermination(int /*signal*/)
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(terminationPipe[1], &byte, 1);
}

// SIGTERM, as systemd stops the unit, ends the daemon after a running debug
// tree move, like the end of the bus does. The handler only wakes the main loop.
void stopOnTermination(DBusService *service)
{
    if (pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, service);
    QObject::connect(notifier, &QSocketNotifier::activated, service, [service, notifier] {
        notifier->setEnabled(false);
        service->stopAfterMove(0);
    });
    struct sigaction action = {};
    action.sa_handler = noteTermination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    // No signal that the kernel sends on its own ends the daemon: a lease
    // break on a file a debug move checks (any user's open() for writing)
    // raises SIGIO, which is handled; a write to a log pipe whose reader
    // went away fails with EPIPE instead of raising SIGPIPE, and a write past
    // a file size limit with EFBIG instead of raising SIGXFSZ (the settings
    // write then fails as any other does).
    debugmove::ReadLease::handleBreaks();
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // One daemon per device: one started while another still finishes its work
    // (a debug move after the bus went away) ends before it reads anything.
    if (!Settings::claimForProcess())
        return -1;
    auto *service = new DBusService(&application);
    QObject::connect(service, &DBusService::timeExpired, &application, &QCoreApplication::quit);
    QObject::connect(service, &DBusService::stopped, &application, &QCoreApplication::exit);
    stopOnTermination(service);
    if (!service->start())
        return -1;
    return QCoreApplication::exec();
}
