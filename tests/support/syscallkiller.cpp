// Counts the system calls of a running process (every thread, and threads it
// starts later) from the moment it is attached, and kills the process with
// SIGKILL on entry to the N-th counted call, before that call takes effect.
//
//   syscallkiller PID all|changes N
//
// "all" counts every call, "changes" only those that can change something
// outside the process: writes (but to an eventfd) and messages sent, names
// made, changed or removed, syncs, opens that create or truncate, new
// processes and threads, mounts.
// The waits that the attach interrupts and the kernel restarts are not
// counted. N = 0 only counts. Tracing ends with SIGTERM or SIGINT, or when the process
// ends. Prints "attached" once every thread is traced, and at the end one
// line: "killed <call>"; "survived <all> <changes>" (the counts) when the
// N-th call did not come; or, with N = 0, "counted <all> <changes>" followed
// by the names of the calls in order, a "*" marking those counted as changes.
// Processes the traced one starts (not threads) are not traced.

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ptrace takes addresses, sizes and option bits in its pointer arguments.
void *ptraceArgument(unsigned long value)
{
    return reinterpret_cast<void *>(value); // NOLINT(performance-no-int-to-ptr): as ptrace wants
}

volatile sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

const std::map<long, const char *> &callNames()
{
    static const std::map<long, const char *> names{
#define CALL(name) {SYS_##name, #name}
        CALL(read),
        CALL(write),
        CALL(open),
        CALL(close),
        CALL(stat),
        CALL(fstat),
        CALL(lstat),
        CALL(poll),
        CALL(lseek),
        CALL(mmap),
        CALL(mprotect),
        CALL(munmap),
        CALL(brk),
        CALL(rt_sigaction),
        CALL(rt_sigprocmask),
        CALL(ioctl),
        CALL(pread64),
        CALL(pwrite64),
        CALL(readv),
        CALL(writev),
        CALL(access),
        CALL(pipe),
        CALL(select),
        CALL(madvise),
        CALL(dup),
        CALL(dup2),
        CALL(nanosleep),
        CALL(getpid),
        CALL(sendfile),
        CALL(socket),
        CALL(connect),
        CALL(accept),
        CALL(sendto),
        CALL(recvfrom),
        CALL(sendmsg),
        CALL(recvmsg),
        CALL(shutdown),
        CALL(bind),
        CALL(listen),
        CALL(getsockname),
        CALL(getpeername),
        CALL(socketpair),
        CALL(setsockopt),
        CALL(getsockopt),
        CALL(clone),
        CALL(fork),
        CALL(vfork),
        CALL(execve),
        CALL(exit),
        CALL(wait4),
        CALL(kill),
        CALL(uname),
        CALL(fcntl),
        CALL(flock),
        CALL(fsync),
        CALL(fdatasync),
        CALL(truncate),
        CALL(ftruncate),
        CALL(getdents64),
        CALL(getcwd),
        CALL(chdir),
        CALL(fchdir),
        CALL(rename),
        CALL(mkdir),
        CALL(rmdir),
        CALL(creat),
        CALL(link),
        CALL(unlink),
        CALL(symlink),
        CALL(readlink),
        CALL(chmod),
        CALL(fchmod),
        CALL(chown),
        CALL(fchown),
        CALL(lchown),
        CALL(umask),
        CALL(getuid),
        CALL(getgid),
        CALL(geteuid),
        CALL(getegid),
        CALL(getppid),
        CALL(statfs),
        CALL(fstatfs),
        CALL(prctl),
        CALL(mount),
        CALL(umount2),
        CALL(sync),
        CALL(gettid),
        CALL(setxattr),
        CALL(lsetxattr),
        CALL(fsetxattr),
        CALL(getxattr),
        CALL(lgetxattr),
        CALL(fgetxattr),
        CALL(listxattr),
        CALL(llistxattr),
        CALL(flistxattr),
        CALL(removexattr),
        CALL(lremovexattr),
        CALL(fremovexattr),
        CALL(tkill),
        CALL(futex),
        CALL(clock_gettime),
        CALL(exit_group),
        CALL(epoll_wait),
        CALL(tgkill),
        CALL(utimes),
        CALL(waitid),
        CALL(openat),
        CALL(mkdirat),
        CALL(mknodat),
        CALL(fchownat),
        CALL(newfstatat),
        CALL(unlinkat),
        CALL(renameat),
        CALL(linkat),
        CALL(symlinkat),
        CALL(readlinkat),
        CALL(fchmodat),
        CALL(faccessat),
        CALL(pselect6),
        CALL(ppoll),
        CALL(splice),
        CALL(sync_file_range),
        CALL(utimensat),
        CALL(epoll_pwait),
        CALL(eventfd2),
        CALL(epoll_create1),
        CALL(dup3),
        CALL(pipe2),
        CALL(sendmmsg),
        CALL(syncfs),
        CALL(renameat2),
        CALL(getrandom),
        CALL(memfd_create),
        CALL(copy_file_range),
        CALL(preadv2),
        CALL(pwritev2),
        CALL(pwritev),
        CALL(statx),
        CALL(rseq),
        CALL(clone3),
        CALL(openat2),
        CALL(faccessat2),
        CALL(fallocate),
        CALL(mknod),
        CALL(restart_syscall),
        CALL(set_robust_list),
        CALL(close_range),
        CALL(pidfd_open),
        CALL(inotify_add_watch),
        CALL(getdents),
#undef CALL
    };
    return names;
}

std::string callName(long number)
{
    const auto found = callNames().find(number);
    return found != callNames().end() ? found->second : "syscall" + std::to_string(number);
}

// Calls that act on something outside the process in every case.
const std::set<long> &changingCalls()
{
    static const std::set<long> calls{
        SYS_write,        SYS_writev,          SYS_pwrite64,
        SYS_pwritev,      SYS_pwritev2,        SYS_sendmsg,
        SYS_sendto,       SYS_sendmmsg,        SYS_sendfile,
        SYS_splice,       SYS_copy_file_range, SYS_rename,
        SYS_renameat,     SYS_renameat2,       SYS_unlink,
        SYS_unlinkat,     SYS_rmdir,           SYS_mkdir,
        SYS_mkdirat,      SYS_mknod,           SYS_mknodat,
        SYS_link,         SYS_linkat,          SYS_symlink,
        SYS_symlinkat,    SYS_fsync,           SYS_fdatasync,
        SYS_sync,         SYS_syncfs,          SYS_sync_file_range,
        SYS_truncate,     SYS_ftruncate,       SYS_fallocate,
        SYS_chmod,        SYS_fchmod,          SYS_fchmodat,
        SYS_chown,        SYS_fchown,          SYS_lchown,
        SYS_fchownat,     SYS_setxattr,        SYS_lsetxattr,
        SYS_fsetxattr,    SYS_removexattr,     SYS_lremovexattr,
        SYS_fremovexattr, SYS_utimes,          SYS_utimensat,
        SYS_mount,        SYS_umount2,         SYS_kill,
        SYS_clone,        SYS_clone3,          SYS_fork,
        SYS_vfork,        SYS_execve,          SYS_creat,
    };
    return calls;
}

bool opensToChange(pid_t thread, const __ptrace_syscall_info &info)
{
    const auto changes = [](unsigned long long flags) {
        return (flags & (O_CREAT | O_TRUNC)) != 0;
    };
    switch (info.entry.nr) {
    case SYS_open:
        return changes(info.entry.args[1]);
    case SYS_openat:
        return changes(info.entry.args[2]);
    case SYS_openat2: {
        errno = 0;
        const long flags =
            ptrace(PTRACE_PEEKDATA, thread, ptraceArgument(info.entry.args[2]), nullptr);
        return errno != 0 || changes(static_cast<unsigned long>(flags));
    }
    default:
        return false;
    }
}

// A write to an event counter (Qt's and the bus library's wake-ups of their
// own threads) stays inside the process.
bool writesWithin(pid_t thread, const __ptrace_syscall_info &info)
{
    switch (info.entry.nr) {
    case SYS_write:
    case SYS_writev:
        break;
    default:
        return false;
    }
    const std::string link =
        "/proc/" + std::to_string(thread) + "/fd/" + std::to_string(info.entry.args[0]);
    char target[64] = {};
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 && std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

bool isChange(pid_t thread, const __ptrace_syscall_info &info)
{
    if (changingCalls().count(static_cast<long>(info.entry.nr)) != 0)
        return !writesWithin(thread, info);
    return opensToChange(thread, info);
}

constexpr long Options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE;

std::vector<pid_t> threadsOf(pid_t process)
{
    std::vector<pid_t> threads;
    const std::string folder = "/proc/" + std::to_string(process) + "/task";
    DIR *tasks = opendir(folder.c_str());
    if (!tasks)
        return threads;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] != '.')
            threads.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    }
    closedir(tasks);
    return threads;
}

// Seizes every thread, also those started while this runs; each is stopped
// once and then resumed to its next system call.
bool attach(pid_t process, std::set<pid_t> &traced)
{
    for (bool more = true; more;) {
        more = false;
        for (const pid_t thread : threadsOf(process)) {
            if (traced.count(thread))
                continue;
            if (ptrace(PTRACE_SEIZE, thread, nullptr, ptraceArgument(Options)) != 0) {
                if (errno == ESRCH)
                    continue;
                std::perror("syscallkiller: PTRACE_SEIZE");
                return false;
            }
            ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr);
            traced.insert(thread);
            more = true;
        }
    }
    return !traced.empty();
}

} // namespace

int main(int argc, char **argv)
{
    char *end = nullptr;
    const long pid = argc == 4 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc != 4 || pid <= 0 || *end != '\0' ||
        (std::strcmp(argv[2], "all") != 0 && std::strcmp(argv[2], "changes") != 0)) {
        (void)std::fprintf(stderr, "usage: syscallkiller PID all|changes N\n");
        return 2;
    }
    const auto process = static_cast<pid_t>(pid);
    const bool changesOnly = std::strcmp(argv[2], "changes") == 0;
    const unsigned long killAt = std::strtoul(argv[3], nullptr, 10);

    struct sigaction stop = {};
    stop.sa_handler = requestStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    std::set<pid_t> traced;
    if (!attach(process, traced))
        return 1;
    // The test starts its request once it reads this.
    std::printf("attached\n");
    if (std::fflush(stdout) != 0)
        return 1;

    unsigned long all = 0;
    unsigned long changes = 0;
    std::vector<std::string> calls;
    while (!traced.empty()) {
        int status = 0;
        const pid_t thread = waitpid(-1, &status, __WALL);
        if (thread < 0) {
            if (errno != EINTR)
                break;
            // Counting ends here: threads this leaves stopped run on as this
            // process ends and the kernel lets them go.
            if (stopRequested)
                break;
            continue;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            traced.erase(thread);
            continue;
        }
        const int event = status >> 16;
        const int signal = WSTOPSIG(status);
        if (event == PTRACE_EVENT_CLONE) {
            unsigned long child = 0;
            ptrace(PTRACE_GETEVENTMSG, thread, nullptr, &child);
            traced.insert(static_cast<pid_t>(child));
        }
        long passOn = 0; // the signal that a signal-delivery stop hands on
        if (event == 0 && signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info = {};
            ptrace(PTRACE_GET_SYSCALL_INFO, thread, ptraceArgument(sizeof info), &info);
            // A wait that the attach itself interrupted goes on as restart_syscall:
            // not a call of the work to come.
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr != SYS_restart_syscall) {
                const bool change = isChange(thread, info);
                ++all;
                changes += change;
                const std::string name = callName(static_cast<long>(info.entry.nr));
                if (killAt == 0) {
                    calls.push_back(change ? name + "*" : name);
                } else if ((changesOnly ? changes : all) == killAt && (change || !changesOnly)) {
                    kill(process, SIGKILL);
                    // The pending SIGKILL ends the call before it takes effect.
                    ptrace(PTRACE_SYSCALL, thread, nullptr, nullptr);
                    while (waitpid(-1, &status, __WALL) > 0) {
                    }
                    std::printf("killed %s\n", name.c_str());
                    return 0;
                }
            }
        } else if (event == 0) {
            passOn = signal;
        }
        ptrace(PTRACE_SYSCALL, thread, nullptr, ptraceArgument(passOn));
        if (stopRequested)
            break;
    }
    if (killAt != 0) {
        std::printf("survived %lu %lu\n", all, changes);
        return 0;
    }
    std::printf("counted %lu %lu", all, changes);
    for (const std::string &call : calls)
        std::printf(" %s", call.c_str());
    std::printf("\n");
    return 0;
}
