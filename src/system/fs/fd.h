#pragma once

#include <sys/types.h>

#include <utility>

// File system helpers shared by the debug tree move and the preload file.
namespace fs {

// An owned file descriptor, closed when it goes out of scope.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes now; false when the kernel reports an error (e.g. a deferred write failure).
    bool close();

private:
    int m_fd;
};

// Writes all `length` bytes, going on after short writes and EINTR.
// Returns `length`, or -1 with errno set.
ssize_t writeAll(int fd, const char *data, ssize_t length);

} // namespace fs
