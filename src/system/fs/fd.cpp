/*
 * Ends the life of an owned descriptor and turns partial writes into whole ones.
 */
#include "fd.h"

#include <cerrno>
#include <unistd.h>

namespace fs {

Fd::~Fd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Fd::close()
{
    // The member becomes -1 before the kernel call, so the destructor cannot close the number
    // again.
    return ::close(std::exchange(m_fd, -1)) == 0;
}

ssize_t writeAll(int fd, const char *data, ssize_t length)
{
    for (ssize_t done = 0; done < length;) {
        const ssize_t written = write(fd, data + done, size_t(length - done));
        if (written > 0)
            done += written;
        else if (written == 0 || errno != EINTR)
            return -1;
    }
    return length;
}

} // namespace fs
