#pragma once

#include <sys/types.h>

namespace debugmove {

// Whether anyone may still write to a file. A read lease is granted only
// while no one has the file open for writing, and is broken as soon as
// someone opens it for writing or truncates it; readers neither stop nor
// break it. A file that no one may write to stays as it is for as long as
// its lease stands.
//
// A break is signalled to the process with SIGIO (F_SETSIG on each leased
// descriptor says so, rather than leaving it to the default), and the
// process handles SIGIO with a handler that does nothing: a move learns of a
// break by asking the lease, never from the signal. SIGIO's default action
// would end the daemon at any user's open(); a real-time signal would not
// do instead, since the kernel falls back to SIGIO when their queue is full.
// The handler is installed before the first lease is taken.
namespace ReadLease {

enum class Grant {
    Granted,     // no one has the file open for writing
    Refused,     // someone has it open for writing
    Unsupported, // the file system has no leases: nothing tells
};

// Takes a read lease on `fd`, a file opened read-only whose owner is `owner`.
// The kernel grants leases to the file's owner only (or with CAP_LEASE, which
// the daemon does not have), so the call is made with the owner's file
// system id, which Linux keeps for each thread.
Grant take(int fd, uid_t owner);

// Whether the lease taken on `fd` still stands: no one has opened the file
// for writing since.
bool stands(int fd);

// Gives the lease up, so that a writer held back by its break goes on at
// once rather than when the descriptor is closed.
void release(int fd, uid_t owner);

// Installs the SIGIO handler; take() does it too.
void handleBreaks();

} // namespace ReadLease

} // namespace debugmove
