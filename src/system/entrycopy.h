#pragma once

#include <QtGlobal>

#include <set>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

// What a copy of one entry needs beyond its owner, mode and times: the
// extended attributes (POSIX ACLs included) and the data of a file with its
// holes, and the room a copy of a tree will take.
//
// A copy that keeps everything sets, in this order: the data, the owner,
// the extended attributes, the mode, the times. A change of owner clears
// "security.capability" and the set-id bits, so both come after it; the mode
// comes after the attributes so that an ACL written on a file whose group the
// process is not in cannot take its set-group-id bit; nothing after the times
// changes them.
namespace EntryCopy {

// Copies every extended attribute of the open file or folder `from` to the
// open file or folder `to` ("user.*", "security.*", "trusted.*" where the
// process may read it, "system.posix_acl_access", "system.posix_acl_default").
// An attribute the target refuses (EPERM, ENOTSUP) is logged as a warning
// naming it and left out. False, with errno set, on any other error; a
// source file system without extended attributes has none to copy.
bool copyAttributes(int from, int to);

// The same for entries that are never opened (links, FIFOs, sockets, device
// nodes): `fromName` in the folder `fromDirectory` to `toName` in the folder
// `toDirectory`, each reached through the folder's descriptor, never through
// a path that could be changed to lead elsewhere. Links are not followed.
bool copyAttributesAt(int fromDirectory, const char *fromName, int toDirectory, const char *toName);

// Copies the data of the regular file `in` into the empty regular file `out`,
// opened for writing, and gives `out` the size of `in`. Only the extents that
// hold data are copied (SEEK_DATA/SEEK_HOLE), so holes stay holes, a trailing
// one included. Each extent goes by copy_file_range, else sendfile, else
// reads and writes. Both file offsets are left undefined. False, with errno
// set, on failure.
bool copyFileData(int in, int out);

// Counts the bytes a copy of a tree will take on disk: the blocks of every
// entry added (st_blocks, in 512-byte units), a file with several hard links
// once. Folders, links and special files are added like files; what they
// take depends on the file system, and their blocks say it.
class RoomCount
{
public:
    // Counts an entry as lstat() reports it. False when it is another name of
    // a file counted already, which then adds nothing.
    bool add(const struct stat &info);
    qint64 bytes() const { return m_bytes; }

private:
    qint64 m_bytes = 0;
    // Files with more than one name, by device and inode.
    std::set<std::pair<dev_t, ino_t>> m_linked;
};

} // namespace EntryCopy
