#pragma once

#include "system/fs/fd.h"
#include "system/fs/folder.h"

#include <QByteArray>

#include <atomic>
#include <functional>

#include <sys/stat.h>

namespace debugmove {

// What a move keeps of each entry it makes anew, as `cp -a` keeps it: one
// call for the data of a file, one for everything else of any entry (owner,
// extended attributes with the POSIX ACLs, mode, times).

// An entry, always by a descriptor of the entry itself: one opened for
// reading or writing (files and folders), or one opened O_PATH|O_NOFOLLOW
// (links and special files, which are never opened for their contents),
// reached through /proc/self/fd where a call takes no descriptor. Nothing
// goes by a name that could be swapped for another entry meanwhile.
struct EntryRef
{
    int fd;
    bool pathOnly;

    static EntryRef descriptor(int fd) { return {fd, false}; }
    static EntryRef pathDescriptor(int fd) { return {fd, true}; }
};

// Reads an attribute list or value whose size can change between asking and
// reading: `read(nullptr, 0)` tells the size, `read(buffer, size)` reads,
// both as the *xattr calls answer. Asks again when the value grew meanwhile
// (ERANGE). False, with errno set, on any other failure.
bool readSized(QByteArray *result, const std::function<ssize_t(char *, size_t)> &read);

// The ways of copying data that the kernel has refused between the file
// systems of one move, so that the copies after (on any thread) do not ask
// again: copy_file_range between two file systems that cannot share data,
// for one.
class CopyRefusals
{
public:
    // The first way worth trying: 0 copy_file_range, 1 sendfile, 2 reads
    // and writes.
    int first() const { return m_first.load(std::memory_order_relaxed); }
    // A way refused for what the two file systems are, not for one file.
    void refused(int way);

private:
    std::atomic<int> m_first{0};
};

// Copies the data of the regular file `in` into the empty regular file
// `out`, opened for writing, and gives `out` the size of `in`. Only the
// extents that hold data are copied (SEEK_DATA/SEEK_HOLE), so holes stay
// holes, a trailing one included; a file with as many blocks as bytes has
// none and is copied whole. Each extent goes by copy_file_range, else
// sendfile, else reads and writes, starting at the first way `refusals`
// (when given) has not seen refused. Both file offsets are left undefined.
// False, with errno set, on failure.
bool copyData(int in, int out, CopyRefusals *refusals = nullptr);

// Gives `copy` what `source` (whose details are `info`) has besides its data,
// in this order: the owner; the extended attributes (copyAttributes); the
// mode, with set-id and sticky bits; the times. A change of owner clears
// "security.capability" and the set-id bits, so both come after it; an ACL
// written on a file whose group the process is not in can clear its
// set-group-id bit, so the mode comes after the attributes; a link has no
// mode of its own. For a file, call it after copyData: writing data clears
// the capability too.
bool copyMetadata(const EntryRef &source, const EntryRef &copy, const struct stat &info);

// Copies every extended attribute of `source` to `copy` ("user.*",
// "security.*" such as "security.capability", "trusted.*" where the process
// may read it, "system.posix_acl_access", "system.posix_acl_default"), and
// removes an ACL that `copy` took from its folder's default ACL when
// `source` has none. An attribute the copy's file system or the process may
// not set (EPERM, ENOTSUP) is logged as a warning naming it and left out.
// False, with errno set, on any other error; a source file system without
// extended attributes has none to copy.
bool copyAttributes(const EntryRef &source, const EntryRef &copy);

// Whether an entry stays what it was while a move copies it, and until its
// source goes.

// What the removal of a source entry checks it against: the identity, size
// and times of change it had when it was moved. A move keeps one for every
// entry of a tree until the sources go, so no more than that.
struct Seen
{
    fs::FileId id;
    off_t size;
    timespec modified;
    timespec changed;

    explicit Seen(const struct stat &info)
        : id(fs::idOf(info)), size(info.st_size), modified(info.st_mtim), changed(info.st_ctim)
    {
    }
};

// Whether an entry is still what it was when seen: the same one, with the
// same size and times of change.
bool unchanged(const Seen &before, const struct stat &after);

// Whether a source entry is still the one that was moved: the same, and
// unchanged since (for a copy), or the very file the target has now
// (`sameFile`).
bool isTheMoved(const struct stat &now, const Seen &seen, bool sameFile);

// The same check once the entry has been renamed, which gave it a new
// time of change: any write since the check at its name gave it a later
// time of modification, as the copy was taken only of a file that had
// not changed in the clock tick the copy started in.
bool stillTheMoved(const struct stat &now, const Seen &seen, bool sameFile);

enum class StableCopy {
    Whole,    // the copy is whole
    Changing, // the file kept changing (or `out` could not be emptied): no whole copy
    Failed,   // with errno set
};

// Copies the regular file `in`, as listed `seen`, into the empty file `out`
// (copyData, with `refusals`), checked after the copy: a file that changed
// meanwhile is copied again, and left out when it keeps changing. A copy is
// whole when a read lease stood across it: no one had the file open for
// writing when it started, and no one opened it so until it ended. A file
// open for writing counts as changing. Times alone prove no copy whole (one
// write() stamps them once, at its start, and may run over several ticks):
// they decide only where the file system has no leases. `seen` becomes the
// file as last copied.
StableCopy copyUntilStable(int in, int out, struct stat *seen, CopyRefusals *refusals);

// A file that no one may write to any more: opened and leased for
// reading, which the kernel grants only while no one has it open for
// writing, and unchanged since it was copied (`seen`). Readers lose nothing
// when its name goes. An invalid descriptor when someone may still write to
// it or it changed; on a file system without leases (`leased` false)
// the times decide.
fs::Fd unwritable(int folder, const QByteArray &name, const Seen &seen, bool *leased);

} // namespace debugmove
