"""What a user who can write in /home/.system (or in a folder of a debug tree)
does to steer root's debug tree move. Run as that user:

  debugmove_attacker.py link CONTENT PATH      plants a link
  debugmove_attacker.py move FROM TO           renames an entry
  debugmove_attacker.py swap-on-delete FOLDER CONTENT
      waits until root removes (or renames away) the first entry of FOLDER, then renames FOLDER
      (wherever it stands by then) aside and leaves a link with CONTENT in
      its place; prints "ready" once watching and "swapped" once done
  debugmove_attacker.py exchange-new FOLDER VICTIM
      exchanges every entry that appears in FOLDER for another name of
      VICTIM, made beside FOLDER
  debugmove_attacker.py exchange-loop FIRST SECOND
      exchanges two entries again and again
  debugmove_attacker.py rewrite FILE
      rewrites FILE through one held descriptor, truncated and written whole
      in turn with two versions
  debugmove_attacker.py append FILE
      appends numbered lines, opening FILE by its path for each
  debugmove_attacker.py write-files FOLDER
      writes new files "f<N>" holding "file <N>", as a package install does
  debugmove_attacker.py save FILE
      saves "version <N>" as an editor does: a new file renamed over FILE
Each of the last five prints "ready" once started and, on SIGTERM, stops
after a whole step and prints the number of steps done.

  debugmove_attacker.py open-next FOLDER
      follows root's removals in FOLDER (by inotify) and opens the names
      that FOLDER lists next for reading, then closes them; prints "ready"
      once watching and, on SIGTERM, the number of files opened

  debugmove_attacker.py --in-root ROOT [--as-root] COMMAND ARGUMENTS
      started as root: first enters ROOT as its "/" (so that paths resolve
      as on the device) and becomes the user "nobody", unless --as-root
"""

import ctypes
import os
import select
import signal
import struct
import sys

IN_DELETE = 0x200
IN_MOVED_FROM = 0x40
IN_CREATE = 0x100
IN_MOVED_TO = 0x80
RENAME_EXCHANGE = 2
AT_FDCWD = -100
# How far ahead of root's removals the follower acts: names root reaches while
# it reacts.
AHEAD = 50
VERSIONS = (b"a" * 256 * 1024, b"b" * 256 * 1024)

libc = ctypes.CDLL(None, use_errno=True)
stopping = False


def stop(*_):
    global stopping
    stopping = True


def exchange(first, second):
    return libc.renameat2(AT_FDCWD, first.encode(), AT_FDCWD, second.encode(),
                          RENAME_EXCHANGE) == 0


def steps(step):
    """Runs `step(n)` for n = 0, 1, ... until SIGTERM, then prints the count."""
    signal.signal(signal.SIGTERM, stop)
    print("ready", flush=True)
    done = 0
    while not stopping:
        step(done)
        done += 1
    print(done, flush=True)


def exchange_new(folder, victim):
    pool = folder + "/.pool"
    os.makedirs(pool, exist_ok=True)
    names = []
    for i in range(4000):
        name = "%s/%d" % (pool, i)
        os.link(victim, name)
        names.append(name)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_CREATE | IN_MOVED_TO) < 0:
        sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
    print("ready", flush=True)
    while names:
        events = os.read(fd, 65536)
        offset = 0
        while offset < len(events):
            _, _, _, length = struct.unpack_from("iIII", events, offset)
            name = events[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
            offset += 16 + length
            if name and names:
                exchange(names.pop(), folder + "/" + name)


def rewrite(path):
    fd = os.open(path, os.O_WRONLY)

    def step(n):
        os.ftruncate(fd, 0)
        os.pwrite(fd, VERSIONS[n % 2], 0)
    steps(step)


def append(path):
    def step(n):
        with open(path, "a") as log:
            log.write("line %d\n" % n)
    steps(step)


def write_files(folder):
    def step(n):
        with open("%s/f%d" % (folder, n), "w") as out:
            out.write("file %d" % n)
    steps(step)


def save(path):
    def step(n):
        # The folder may change under a save that is half made: save again.
        while True:
            with open(path + ".new", "w") as out:
                out.write("version %d" % n)
            try:
                os.rename(path + ".new", path)
                return
            except OSError:
                pass
    steps(step)


def follow_removals(folder, act):
    """Runs act(folder_fd, name) on the names that FOLDER lists after each
    one that root takes out of it, until SIGTERM; returns how often."""
    held = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    names = os.listdir(held)
    following = {name: names[i + 1:i + AHEAD] for i, name in enumerate(names)}
    fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
    if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_DELETE | IN_MOVED_FROM) < 0:
        sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
    signal.signal(signal.SIGTERM, stop)
    print("ready", flush=True)
    done = 0
    while not stopping:
        select.select([fd], [], [], 0.1)
        try:
            events = os.read(fd, 65536)
        except BlockingIOError:
            continue
        # Only the last removal counts: root is there by now.
        offset, name = 0, None
        while offset < len(events):
            _, _, _, length = struct.unpack_from("iIII", events, offset)
            name = events[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
            offset += 16 + length
        for upcoming in following.get(name, []):
            try:
                act(held, upcoming)
                done += 1
            except OSError:
                pass
    return done


def open_next(folder):
    def read(held, name):
        os.close(os.open(name, os.O_RDONLY, dir_fd=held))
    print(follow_removals(folder, read), flush=True)


def swap_on_delete(folder, content):
    held = os.open(folder, os.O_PATH | os.O_DIRECTORY)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    # Root takes an entry out of the folder by renaming it away first.
    if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_DELETE | IN_MOVED_FROM) < 0:
        sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
    print("ready", flush=True)
    while True:
        events = os.read(fd, 4096)
        _, mask, _, _ = struct.unpack_from("iIII", events)
        if mask & (IN_DELETE | IN_MOVED_FROM):
            break
    folder = os.readlink("/proc/self/fd/%d" % held)
    os.rename(folder, folder + ".away")
    os.symlink(content, folder)
    print("swapped", flush=True)


def enter_root(arguments):
    if arguments[:1] != ["--in-root"]:
        return arguments
    os.chroot(arguments[1])
    os.chdir("/")
    if arguments[2:3] == ["--as-root"]:
        return arguments[3:]
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
    return arguments[2:]


def main():
    arguments = enter_root(sys.argv[1:])
    command, first = arguments[0:2]
    second = arguments[2] if len(arguments) > 2 else None
    if command == "exchange-new":
        exchange_new(first, second)
    elif command == "exchange-loop":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        print("ready", flush=True)
        while exchange(first, second):
            pass
        sys.exit("exchange: " + os.strerror(ctypes.get_errno()))
    elif command in ("rewrite", "append", "write-files", "save"):
        {"rewrite": rewrite, "append": append, "write-files": write_files, "save": save}[command](first)
    elif command == "open-next":
        open_next(first)
    elif command == "link":
        os.symlink(first, second)
    elif command == "move":
        os.rename(first, second)
    elif command == "swap-on-delete":
        swap_on_delete(first, second)
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
