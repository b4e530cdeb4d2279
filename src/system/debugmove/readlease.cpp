#include "readlease.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <sys/fsuid.h>

namespace debugmove {

namespace {

void ignoreBreak(int /*signal*/)
{
}

// The file system id of the calling thread, which asOwner() always puts
// back: asked once per thread.
uid_t ownFsuid()
{
    thread_local const auto own = uid_t(setfsuid(uid_t(-1)));
    return own;
}

// Runs `call` with the file system id `owner`, and back with the thread's own.
// A file of the thread's own id (as most of a debug tree is root's) needs no
// change at all.
template<typename Call> int asOwner(uid_t owner, Call call)
{
    if (owner == ownFsuid())
        return call();
    const auto previous = uid_t(setfsuid(owner));
    const int result = call();
    const int error = errno;
    setfsuid(previous);
    if (uid_t(setfsuid(uid_t(-1))) != previous)
        std::abort(); // never go on with another's file system id
    errno = error;
    return result;
}

} // namespace

namespace ReadLease {

void handleBreaks()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action = {};
        action.sa_handler = ignoreBreak;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGIO, &action, nullptr);
    });
}

Grant take(int fd, uid_t owner)
{
    handleBreaks();
    if (fcntl(fd, F_SETSIG, SIGIO) != 0)
        return Grant::Refused;
    if (asOwner(owner, [fd] { return fcntl(fd, F_SETLEASE, F_RDLCK); }) == 0)
        return Grant::Granted;
    return errno == EINVAL ? Grant::Unsupported : Grant::Refused;
}

bool stands(int fd)
{
    return fcntl(fd, F_GETLEASE) == F_RDLCK;
}

void release(int fd, uid_t owner)
{
    asOwner(owner, [fd] { return fcntl(fd, F_SETLEASE, F_UNLCK); });
}

} // namespace ReadLease

} // namespace debugmove
