#pragma once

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

} // namespace debugmove
