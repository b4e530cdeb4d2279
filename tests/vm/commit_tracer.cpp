// Runs a command and commits the journal of a file system right before the
// command's calls that open a window on it, so that a power cut comes there
// in every run, not only when some commit happens to fall inside:
//
//   commit_tracer FILE... -- COMMAND [ARGUMENT...]
//
// - before each write of data into a file: the file as it was cut short (or
//   made) and not yet filled;
// - before each of the command's own syncs of a file system that it renamed
//   entries on since its last sync: the renames durable, the data they name
//   not yet, unless the command synced it before.
// Everything else is left to the command's own syncs, so that a change that
// must reach one file system's disk before another's change shows when it
// does not: a commit at every call would make each change durable at once,
// in the order made, and hide just that.
//
// Each FILE is a file of the tracer's own, one on each file system. While the
// command waits at the call's entry, the tracer gives the file on the call's
// file system a new time and fsyncs it: ext4 then commits its running
// transaction, with whatever else is pending there, as the journal's timer
// or another program's fsync would. Only that file system, and no sync:
// syncing would write back the command's unwritten data too, and hide a
// rename whose data is not yet on the disk. Exits with the command's exit
// status (128 + the signal when a signal ended it), 127 when it could not
// start.
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ptrace takes addresses, sizes and option bits in its pointer arguments.
void *ptraceArgument(unsigned long value)
{
    return reinterpret_cast<void *>(value); // NOLINT(performance-no-int-to-ptr): as ptrace wants
}

struct Call
{
    long number;
    uint64_t args[6];
};

uint64_t userRegister(pid_t thread, size_t offset)
{
    return static_cast<uint64_t>(ptrace(PTRACE_PEEKUSER, thread, ptraceArgument(offset), nullptr));
}

// The call a thread stopped at the entry of. Read word by word from the
// registers, which a user-mode kernel gives as the host's does.
Call callAtEntry(pid_t thread)
{
    Call call = {};
    call.number = static_cast<long>(userRegister(thread, offsetof(user_regs_struct, orig_rax)));
    const size_t arguments[6] = {offsetof(user_regs_struct, rdi), offsetof(user_regs_struct, rsi),
                                 offsetof(user_regs_struct, rdx), offsetof(user_regs_struct, r10),
                                 offsetof(user_regs_struct, r8),  offsetof(user_regs_struct, r9)};
    for (int i = 0; i < 6; ++i)
        call.args[i] = userRegister(thread, arguments[i]);
    return call;
}

// A string in the traced thread's memory.
std::string stringAt(pid_t thread, uint64_t address)
{
    std::string text;
    while (address && text.size() < 4096) {
        errno = 0;
        const long word = ptrace(PTRACE_PEEKDATA, thread, ptraceArgument(address), nullptr);
        if (errno != 0)
            break;
        const char *bytes = reinterpret_cast<const char *>(&word);
        for (size_t i = 0; i < sizeof word; ++i) {
            if (bytes[i] == '\0')
                return text;
            text += bytes[i];
        }
        address += sizeof word;
    }
    return text;
}

// Where a call changes something: a descriptor (`fd`), or a path (argument
// `path`) relative to a folder descriptor or the working folder.
struct Place
{
    int fd;   // argument index of the descriptor, or -1 for the working folder
    int path; // argument index of the path, or -1
};

enum class Kind { Write, Rename, Sync };

// The calls the tracer watches: what each does, and where.
bool placeOf(long number, Kind *kind, Place *place)
{
    struct Watched
    {
        // cppcheck-suppress unusedStructMember ; read from the table below
        Kind kind;
        // cppcheck-suppress unusedStructMember ; read from the table below
        Place place;
    };
    static const std::map<long, Watched> calls{
        {SYS_write, {Kind::Write, {0, -1}}},    {SYS_writev, {Kind::Write, {0, -1}}},
        {SYS_pwrite64, {Kind::Write, {0, -1}}}, {SYS_pwritev, {Kind::Write, {0, -1}}},
        {SYS_pwritev2, {Kind::Write, {0, -1}}}, {SYS_rename, {Kind::Rename, {-1, 0}}},
        {SYS_renameat, {Kind::Rename, {0, 1}}}, {SYS_renameat2, {Kind::Rename, {0, 1}}},
        {SYS_fsync, {Kind::Sync, {0, -1}}},     {SYS_fdatasync, {Kind::Sync, {0, -1}}},
        {SYS_syncfs, {Kind::Sync, {0, -1}}},
    };
    const auto found = calls.find(number);
    if (found == calls.end())
        return false;
    *kind = found->second.kind;
    *place = found->second.place;
    return true;
}

// The file system a call is about to change, by its device; 0 when it
// changes none (a pipe, say) or cannot be told.
dev_t deviceOf(pid_t thread, const Call &call, const Place &place)
{
    const std::string proc = "/proc/" + std::to_string(thread);
    const auto folder = [&](int index) {
        const int fd = index < 0 ? AT_FDCWD : static_cast<int>(call.args[index]);
        return fd == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(fd);
    };
    std::string path = folder(place.fd);
    const std::string name =
        place.path < 0 ? std::string() : stringAt(thread, call.args[place.path]);
    if (!name.empty()) {
        path = name[0] == '/' ? name : path + "/" + name;
        // The folder that holds the entry: what the call changes.
        const size_t slash = path.find_last_of('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    struct stat info = {};
    return stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

class Committer
{
public:
    bool open(const char *path)
    {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        struct stat info = {};
        if (fd < 0 || fstat(fd, &info) != 0) {
            std::perror(path);
            return false;
        }
        // One file a file system is enough.
        if (!m_files.count(info.st_dev))
            m_files[info.st_dev] = fd;
        return true;
    }
    bool empty() const { return m_files.empty(); }

    bool beforeCall(pid_t thread, const Call &call)
    {
        Kind kind = Kind::Write;
        Place place = {};
        if (!placeOf(call.number, &kind, &place))
            return true;
        const auto file = m_files.find(deviceOf(thread, call, place));
        if (file == m_files.end())
            return true;
        int &renames = m_renamesSinceSync[file->first];
        switch (kind) {
        case Kind::Sync: {
            // On ext4 an fsync of any file commits the whole journal.
            const bool renamed = renames > 0;
            renames = 0;
            return !renamed || commit(file->second);
        }
        case Kind::Rename:
            ++renames;
            return true;
        case Kind::Write:
            return commit(file->second);
        }
        return true;
    }

private:
    bool commit(int fd)
    {
        ++m_count;
        // An explicit new time dirties the inode however fast the calls come.
        const timespec times[2] = {{m_count, 0}, {m_count, 0}};
        if (futimens(fd, times) == 0 && fsync(fd) == 0)
            return true;
        std::perror("commit_tracer: commit");
        return false;
    }

    std::map<dev_t, int> m_files;
    std::map<dev_t, int> m_renamesSinceSync;
    long long m_count = 0;
};

} // namespace

int main(int argc, char **argv)
{
    Committer committer;
    int command = 1;
    for (; command < argc && std::strcmp(argv[command], "--") != 0; ++command)
        if (!committer.open(argv[command]))
            return 127;
    if (committer.empty() || command + 1 >= argc) {
        (void)std::fprintf(stderr, "usage: commit_tracer FILE... -- COMMAND [ARGUMENT...]\n");
        return 127;
    }

    const pid_t child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        // Stopped until the tracer has set its options.
        if (kill(getpid(), SIGSTOP) != 0)
            _exit(127);
        execvp(argv[command + 1], argv + command + 1);
        std::perror(argv[command + 1]);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
        return 127;
    const long options =
        PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, ptraceArgument(options)) != 0) {
        std::perror("commit_tracer: PTRACE_SETOPTIONS");
        return 127;
    }
    ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);

    // Whether each thread is inside a call: stops alternate between a call's
    // entry and its exit.
    std::map<pid_t, bool> inCall;
    int result = 127;
    for (;;) {
        const pid_t thread = waitpid(-1, &status, __WALL);
        if (thread < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            inCall.erase(thread);
            if (thread == child)
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        const int event = status >> 16;
        const int signal = WSTOPSIG(status);
        long passOn = 0;
        if (event == 0 && signal == (SIGTRAP | 0x80)) {
            bool &in = inCall[thread];
            in = !in;
            if (in) {
                const Call call = callAtEntry(thread);
                if (!committer.beforeCall(thread, call))
                    kill(child, SIGKILL);
            }
        } else if (event == PTRACE_EVENT_EXEC) {
            // The exec's own exit stop follows.
            inCall[thread] = true;
        } else if (event == 0 && signal != SIGSTOP && signal != SIGTRAP) {
            passOn = signal;
        }
        ptrace(PTRACE_SYSCALL, thread, nullptr, ptraceArgument(passOn));
    }
    return result;
}
