#include "entrycopy.h"

#include "fd.h"

#include <array>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace {

const size_t CopyChunk = size_t(1) << 30;
const size_t BufferSize = size_t(1) << 20;

std::array<timespec, 2> times(const struct stat &info)
{
    return {info.st_atim, info.st_mtim};
}

bool fallbackAllowed(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

enum Method { Range, SendFile, ReadWrite };

ssize_t copyChunk(Method method, int in, int out, std::vector<char> *buffer)
{
    switch (method) {
    case Range:
        return copy_file_range(in, nullptr, out, nullptr, CopyChunk, 0);
    case SendFile:
        return sendfile(out, in, nullptr, CopyChunk);
    case ReadWrite:
        break;
    }
    buffer->resize(BufferSize);
    const ssize_t length = read(in, buffer->data(), buffer->size());
    return length > 0 ? writeAll(out, buffer->data(), length) : length;
}

} // namespace

// The fastest way the kernel allows between the two files: copy_file_range,
// else sendfile, else reads and writes through a buffer.
bool copyData(int in, int out)
{
    std::vector<char> buffer;
    Method method = Range;
    for (;;) {
        const ssize_t copied = copyChunk(method, in, out, &buffer);
        if (copied > 0)
            continue;
        if (copied == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (method == ReadWrite || !fallbackAllowed(errno))
            return false;
        method = Method(method + 1);
    }
}

// As `cp -a` keeps them: the mode after the owner, since a change of owner
// clears set-id bits; a link has no mode of its own. Nothing follows a link
// put in the entry's place meanwhile.
bool copyMetadata(const EntryRef &, const EntryRef &copy, const struct stat &info)
{
    if (copy.fd >= 0)
        return fchown(copy.fd, info.st_uid, info.st_gid) == 0 &&
               fchmod(copy.fd, info.st_mode & 07777) == 0 &&
               futimens(copy.fd, times(info).data()) == 0;
    return fchownat(copy.directoryFd, copy.name, info.st_uid, info.st_gid, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           (S_ISLNK(info.st_mode) || fchmodat(copy.directoryFd, copy.name, info.st_mode & 07777,
                                              AT_SYMLINK_NOFOLLOW) == 0) &&
           utimensat(copy.directoryFd, copy.name, times(info).data(), AT_SYMLINK_NOFOLLOW) == 0;
}
