#include "entrycopy.h"

#include "logging.h"
#include "readlease.h"
#include "system/fs/fd.h"
#include "system/fs/folder.h"

#include <QByteArray>
#include <QByteArrayList>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace debugmove {

using namespace fs;

namespace {

const off_t CopyChunk = off_t(1) << 30;
const size_t BufferSize = size_t(1) << 20;
// The system call's number, the same on every architecture.
const long ListXattrAt = 465;
const char AccessAcl[] = "system.posix_acl_access";
const char DefaultAcl[] = "system.posix_acl_default";
// Copies of one file tried while it keeps changing under the copy.
constexpr int CopyAttempts = 3;

// One side of an attribute copy: an open file or folder, or an entry opened
// O_PATH, reached through its descriptor in /proc.
class AttributeEnd
{
public:
    explicit AttributeEnd(const EntryRef &entry) : m_entry(entry)
    {
        if (entry.pathOnly)
            m_path = "/proc/self/fd/" + QByteArray::number(entry.fd);
    }

    ssize_t list(char *names, size_t size) const
    {
        if (!m_entry.pathOnly)
            return flistxattr(m_entry.fd, names, size);
        // Most entries have no attribute: listing them by descriptor where
        // the kernel can (listxattrat, Linux 6.13) spares the lookup through
        // /proc.
        static std::atomic<bool> byDescriptor{true};
        if (byDescriptor) {
            const long length = syscall(ListXattrAt, m_entry.fd, "", AT_EMPTY_PATH, names, size);
            // A system call filter that does not know the call yet may
            // refuse it with EPERM rather than ENOSYS (systemd's
            // SystemCallErrorNumber=EPERM); the lookup through /proc gives a
            // real EPERM again.
            if (length >= 0 ||
                (errno != ENOSYS && errno != EPERM && errno != EBADF && errno != EINVAL))
                return length;
            byDescriptor = false;
        }
        return listxattr(m_path.constData(), names, size);
    }
    ssize_t get(const char *name, char *value, size_t size) const
    {
        return m_entry.pathOnly ? getxattr(m_path.constData(), name, value, size)
                                : fgetxattr(m_entry.fd, name, value, size);
    }
    int set(const char *name, const QByteArray &value) const
    {
        const auto size = size_t(value.size());
        return m_entry.pathOnly ? setxattr(m_path.constData(), name, value.constData(), size, 0)
                                : fsetxattr(m_entry.fd, name, value.constData(), size, 0);
    }
    int remove(const char *name) const
    {
        return m_entry.pathOnly ? removexattr(m_path.constData(), name)
                                : fremovexattr(m_entry.fd, name);
    }
    const QByteArray &procPath() const { return m_path; }

private:
    EntryRef m_entry;
    QByteArray m_path;
};

bool refused(int error)
{
    return error == EPERM || error == ENOTSUP;
}

QByteArrayList namesOf(const AttributeEnd &end, bool *ok)
{
    QByteArray names;
    *ok = readSized(&names, [&](char *list, size_t size) { return end.list(list, size); }) ||
          errno == ENOTSUP;
    QByteArrayList result = names.split('\0');
    result.removeAll(QByteArray());
    return result;
}

// `inherits`: whether the copy may have taken ACLs from its folder (any
// entry but a link).
bool copyAll(const AttributeEnd &from, const AttributeEnd &to, bool inherits)
{
    bool ok = false;
    const QByteArrayList names = namesOf(from, &ok);
    if (!ok)
        return false;
    for (const QByteArray &name : names) {
        QByteArray value;
        if (!readSized(&value, [&](char *data, size_t size) {
                return from.get(name.constData(), data, size);
            })) {
            if (errno == ENODATA) // removed since listed
                continue;
            return false;
        }
        if (to.set(name.constData(), value) == 0)
            continue;
        if (!refused(errno))
            return false;
        qCWarning(lcSystem) << "Extended attribute not copied:" << name;
    }
    // A new entry takes ACLs from its folder's default ACL; the copy must not
    // have one that its source lacks.
    if (!inherits)
        return true;
    for (const QByteArray &name : namesOf(to, &ok)) {
        if ((name == AccessAcl || name == DefaultAcl) && !names.contains(name) &&
            to.remove(name.constData()) != 0 && errno != ENODATA)
            return false;
    }
    return ok;
}

bool fallbackAllowed(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Copies a part of one file to the same offset in another, the fastest way
// the kernel allows between the two: copy_file_range, else sendfile, else
// reads and writes through a buffer. Each method goes on from both files'
// offsets, so a change of method half-way loses nothing.
class ExtentCopier
{
public:
    explicit ExtentCopier(CopyRefusals *refusals)
        : m_refusals(refusals), m_method(refusals ? Method(refusals->first()) : Range)
    {
    }

    bool copy(int in, int out, off_t offset, off_t length)
    {
        if (lseek(in, offset, SEEK_SET) < 0 || lseek(out, offset, SEEK_SET) < 0)
            return false;
        while (length > 0) {
            const ssize_t copied = chunk(in, out, std::min(length, CopyChunk));
            if (copied > 0) {
                length -= copied;
                continue;
            }
            if (copied == 0) // the source has become shorter
                return true;
            if (errno == EINTR)
                continue;
            if (m_method == ReadWrite || !fallbackAllowed(errno))
                return false;
            // EINVAL may be this file's own; the others are the file systems'.
            if (m_refusals && errno != EINVAL)
                m_refusals->refused(m_method);
            m_method = Method(m_method + 1);
        }
        return true;
    }

private:
    enum Method { Range, SendFile, ReadWrite };

    ssize_t chunk(int in, int out, off_t length)
    {
        switch (m_method) {
        case Range:
            return copy_file_range(in, nullptr, out, nullptr, size_t(length), 0);
        case SendFile:
            return sendfile(out, in, nullptr, size_t(length));
        case ReadWrite:
            break;
        }
        m_buffer.resize(std::min(BufferSize, size_t(length)));
        const ssize_t read = ::read(in, m_buffer.data(), m_buffer.size());
        return read > 0 ? writeAll(out, m_buffer.data(), read) : read;
    }

    CopyRefusals *m_refusals;
    Method m_method;
    std::vector<char> m_buffer;
};

void waitForTheNextTick()
{
    timespec tick = {};
    clock_getres(CLOCK_REALTIME_COARSE, &tick);
    nanosleep(&tick, nullptr);
}

} // namespace

bool copyAttributes(const EntryRef &source, const EntryRef &copy)
{
    return copyAll(AttributeEnd(source), AttributeEnd(copy), true);
}

bool readSized(QByteArray *result, const std::function<ssize_t(char *, size_t)> &read)
{
    for (;;) {
        const ssize_t size = read(nullptr, 0);
        if (size <= 0) {
            result->clear();
            return size == 0;
        }
        result->resize(int(size));
        const ssize_t length = read(result->data(), size_t(size));
        if (length >= 0) {
            result->truncate(int(length));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
}

bool copyMetadata(const EntryRef &source, const EntryRef &copy, const struct stat &info)
{
    if (!copy.pathOnly)
        return fchown(copy.fd, info.st_uid, info.st_gid) == 0 && copyAttributes(source, copy) &&
               fchmod(copy.fd, info.st_mode & 07777) == 0 &&
               futimens(copy.fd, fileTimes(info).data()) == 0;
    // The calls by name go through /proc/self/fd/N, which names the entry
    // itself, a link included, and is not followed any further.
    const AttributeEnd to(copy);
    const bool link = S_ISLNK(info.st_mode);
    return fchownat(copy.fd, "", info.st_uid, info.st_gid, AT_EMPTY_PATH) == 0 &&
           copyAll(AttributeEnd(source), to, !link) &&
           (link || chmod(to.procPath().constData(), info.st_mode & 07777) == 0) &&
           utimensat(AT_FDCWD, to.procPath().constData(), fileTimes(info).data(), 0) == 0;
}

void CopyRefusals::refused(int way)
{
    int current = m_first.load(std::memory_order_relaxed);
    while (current <= way && !m_first.compare_exchange_weak(current, way + 1))
        ;
}

bool copyData(int in, int out, CopyRefusals *refusals)
{
    struct stat info = {};
    if (fstat(in, &info) != 0)
        return false;
    ExtentCopier copier(refusals);
    // No block left out: no hole to look for.
    if (info.st_size > 0 && qint64(info.st_blocks) * 512 >= qint64(info.st_size))
        return copier.copy(in, out, 0, info.st_size) && ftruncate(out, info.st_size) == 0;
    for (off_t offset = 0; offset < info.st_size;) {
        const off_t data = lseek(in, offset, SEEK_DATA);
        if (data < 0 && errno == ENXIO) // only a hole is left
            break;
        const off_t hole = data < 0 ? -1 : lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        const off_t end = std::min(hole, info.st_size);
        if (data >= end)
            break;
        if (!copier.copy(in, out, data, end - data))
            return false;
        offset = end;
    }
    return ftruncate(out, info.st_size) == 0;
}

bool unchanged(const Seen &before, const struct stat &after)
{
    return before.id == idOf(after) && before.size == after.st_size &&
           sameTime(before.modified, after.st_mtim) && sameTime(before.changed, after.st_ctim);
}

bool isTheMoved(const struct stat &now, const Seen &seen, bool sameFile)
{
    return sameFile ? idOf(now) == seen.id : unchanged(seen, now);
}

bool stillTheMoved(const struct stat &now, const Seen &seen, bool sameFile)
{
    return idOf(now) == seen.id &&
           (sameFile || (now.st_size == seen.size && sameTime(now.st_mtim, seen.modified)));
}

StableCopy copyUntilStable(int in, int out, struct stat *seen, CopyRefusals *refusals)
{
    for (int attempt = 0;; ++attempt) {
        const ReadLease::Grant lease = ReadLease::take(in, seen->st_uid);
        // A change gets a time of change no earlier than the clock's
        // coarse time, which the kernel stamps files with: only a copy
        // of a file that did not change in the tick the copy starts in
        // lets any later change show in its times (which the removal
        // checks).
        timespec start = {};
        clock_gettime(CLOCK_REALTIME_COARSE, &start);
        struct stat after = {};
        bool whole = false;
        if (lease != ReadLease::Grant::Refused) {
            if (!copyData(in, out, refusals) || fstat(in, &after) != 0)
                return StableCopy::Failed;
            whole = isEarlier(after.st_ctim, start) &&
                    (lease == ReadLease::Grant::Granted ? ReadLease::stands(in)
                                                        : unchanged(Seen(*seen), after));
        }
        if (lease == ReadLease::Grant::Granted)
            ReadLease::release(in, seen->st_uid);
        if (whole) {
            *seen = after;
            return StableCopy::Whole;
        }
        if (lease != ReadLease::Grant::Refused)
            *seen = after;
        if (attempt + 1 == CopyAttempts || ftruncate(out, 0) != 0)
            return StableCopy::Changing;
        waitForTheNextTick();
    }
}

Fd unwritable(int folder, const QByteArray &name, const Seen &seen, bool *leased)
{
    Fd file(openat(folder, name.constData(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOATIME | O_CLOEXEC));
    struct stat info = {};
    if (!file.valid() || fstat(file.get(), &info) != 0 || !(idOf(info) == seen.id))
        return Fd();
    const ReadLease::Grant lease = ReadLease::take(file.get(), info.st_uid);
    *leased = lease == ReadLease::Grant::Granted;
    if (lease == ReadLease::Grant::Refused)
        return Fd();
    // Leased: no one can have changed it since it was looked at.
    if (fstat(file.get(), &info) != 0 || !stillTheMoved(info, seen, /*sameFile=*/false))
        return Fd();
    return file;
}

} // namespace debugmove
