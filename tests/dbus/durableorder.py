"""Whether a move leaves its copies durable in the right order, read from a
system call trace (strace -f -y -s 4096, with the calls in TRACED).

The model follows crash-consistency checkers: after a power cut, what a file
system keeps of the calls made since its last sync is unknown, except that
one file system keeps its own metadata changes in their order (a journal).
So:

1. an entry the process made gets a new name (rename, hard link) only once
   a sync covers everything written to it: its data, owner, mode,
   attributes and times (syncfs of its file system, fsync or fdatasync of
   the entry, or sync);
2. an entry of a source tree that existed before is removed only once a
   sync covers every entry made, named or changed on other file systems:
   syncfs of that file system, fsync of the folder that holds a new name,
   or sync.

A call takes effect when it returns; a sync covers what returned before it
began, and counts from when it returns.
"""

import re
from dataclasses import dataclass, field

TRACED = ("%file,write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile,splice,"
          "ftruncate,fallocate,fchown,fchmod,fsetxattr,fremovexattr,fsync,fdatasync,syncfs,sync,close")

LINE = re.compile(r"^(?P<pid>\d+)\s+(?P<rest>.*)$")
CALL = re.compile(r"^(?P<name>\w+)\((?P<args>.*)$")
RESUMED = re.compile(r"^<\.\.\. (?P<name>\w+) resumed>(?P<args>.*)$")
RESULT = re.compile(r"^(?P<args>.*)\)\s+=\s+(?P<ret>-?\d+|\?)(?:<(?P<retpath>(?:[^>\\]|\\.)*)>)?.*$")
FD = re.compile(r"^(?P<fd>\d+|AT_FDCWD)<(?P<path>(?:[^>\\]|\\.)*)>$")

# Calls that change an entry through a descriptor: name -> index of that argument.
FD_CHANGES = {"write": 0, "pwrite64": 0, "writev": 0, "pwritev": 0, "pwritev2": 0,
              "copy_file_range": 2, "sendfile": 0, "splice": 2, "ftruncate": 0, "fallocate": 0,
              "fchown": 0, "fchmod": 0, "fsetxattr": 0, "fremovexattr": 0}
# Calls that change an entry by name: name -> (folder argument or None, name argument).
NAME_CHANGES = {"fchownat": (0, 1), "fchmodat": (0, 1), "fchmodat2": (0, 1), "utimensat": (0, 1),
                "chown": (None, 0), "lchown": (None, 0), "chmod": (None, 0),
                "setxattr": (None, 0), "lsetxattr": (None, 0),
                "removexattr": (None, 0), "lremovexattr": (None, 0)}
REMOVALS = {"unlink": (None, 0), "unlinkat": (0, 1), "rmdir": (None, 0)}
CREATIONS = {"mkdir": (None, 0), "mkdirat": (0, 1), "mknod": (None, 0), "mknodat": (0, 1),
             "symlink": (None, 1), "symlinkat": (1, 2)}


def unescape(text):
    """A string as strace writes it (C escapes, octal for other bytes) as bytes."""
    out = bytearray()
    i = 0
    simple = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "a": 7, "b": 8, "\\": 92, '"': 34}
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        nxt = text[i + 1]
        if nxt in simple:
            out.append(simple[nxt])
            i += 2
        elif nxt == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            digits = re.match(r"[0-7]{1,3}", text[i + 1:]).group(0)
            out.append(int(digits, 8))
            i += 1 + len(digits)
    return bytes(out).decode(errors="surrogateescape")


def split_arguments(text):
    """Top-level arguments of a call, respecting strings and brackets."""
    arguments, depth, current, quoted, i = [], 0, "", False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            current += c
            if c == "\\":
                current += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
            current += c
        elif c in "[{(<":
            depth += 1
            current += c
        elif c in "]})>":
            depth -= 1
            current += c
        elif c == "," and depth == 0:
            arguments.append(current.strip())
            current = ""
        else:
            current += c
        i += 1
    if current.strip():
        arguments.append(current.strip())
    return arguments


@dataclass
class Call:
    name: str
    arguments: list
    result: int
    result_path: str
    start: int  # order of the line where it began
    end: int  # and where it returned
    pid: int


def parse(lines):
    """The finished calls of a trace, in the order they returned."""
    calls, pending = [], {}
    for number, line in enumerate(lines):
        match = LINE.match(line.strip())
        if not match:
            continue
        pid, rest = int(match["pid"]), match["rest"]
        if rest.startswith(("+++", "---")):
            continue
        start = number
        resumed = RESUMED.match(rest)
        if resumed:
            if pid not in pending:
                continue
            name, start, head = pending.pop(pid)
            rest = name + "(" + head + resumed["args"]
        elif rest.endswith("<unfinished ...>"):
            call = CALL.match(rest[:-len("<unfinished ...>")].rstrip())
            if call:
                pending[pid] = (call["name"], number, call["args"])
            continue
        call = CALL.match(rest)
        result = RESULT.match(call["args"]) if call else None
        if not result or result["ret"] == "?":
            continue
        calls.append(Call(call["name"], split_arguments(result["args"]), int(result["ret"]),
                          unescape(result["retpath"]) if result["retpath"] else None,
                          start, number, pid))
    return calls


def string_argument(text):
    if text.startswith('"') and text.endswith('"'):
        return unescape(text[1:-1])
    return None


def descriptor(text):
    """(number, path) of a decorated descriptor argument, or (None, None)."""
    match = FD.match(text)
    if not match:
        return None, None
    return match["fd"], unescape(match["path"])


def join(folder, name):
    if name.startswith("/"):
        return name
    return folder.rstrip("/") + "/" + name if folder != "/" else "/" + name


def inside(path, tree):
    return path == tree or path.startswith(tree.rstrip("/") + "/")


@dataclass
class Entry:
    """An entry the traced process made."""
    path: str
    changed: int = -1  # when a change to it last returned
    synced: int = -1  # when the last sync that began after that change returned


@dataclass
class Checker:
    mounts: list  # mount points, to tell the file system of a path
    sources: list  # the trees whose entries are moved away
    partial: str = ".devmode-partial-"  # the names of entries not yet in place
    violations: list = field(default_factory=list)
    renamed_copies: int = 0
    source_removals: int = 0

    def __post_init__(self):
        self.entries = {}  # path -> Entry
        self.descriptors = {}  # number -> Entry
        self.paths = {}  # number -> path, as last seen
        self.names = []  # [file system, folder, made, synced] of new names

    def file_system(self, path):
        return max((mount for mount in self.mounts if inside(path, mount)), key=len)

    def path_of(self, folder_argument, name_argument):
        name = string_argument(name_argument)
        if name is None:
            return None
        if name.startswith("/proc/self/fd/"):
            number, _, rest = name[len("/proc/self/fd/"):].partition("/")
            folder = self.paths.get(number)
            return join(folder, rest) if folder and rest else folder
        if folder_argument is None:
            return name if name.startswith("/") else None
        _, folder = descriptor(folder_argument)
        return join(folder, name) if folder else None

    def changed(self, entry, call):
        if entry:
            entry.changed = call.end

    def new_name(self, path, call):
        folder = path.rsplit("/", 1)[0] or "/"
        self.names.append([self.file_system(path), folder, call.end, -1])

    def sync(self, call, file_system=None, entry=None):
        """A sync that began at call.start and returned at call.end: of one
        file system, of one entry (a folder's fsync covers its names too),
        or of everything."""
        whole = entry is None
        for candidate in self.entries.values():
            covered = candidate is entry if not whole else \
                file_system in (None, self.file_system(candidate.path))
            # The first sync to return after covering a change makes it durable.
            if covered and candidate.changed >= candidate.synced and candidate.changed < call.start:
                candidate.synced = call.end
        for name in self.names:
            covered = name[1] == entry.path if not whole else file_system in (None, name[0])
            if covered and name[3] < 0 and name[2] < call.start:
                name[3] = call.end

    def is_partial(self, path):
        """Whether a path lies in (or is) an entry under a partial name,
        which a crash leaves to be cleared away."""
        return any(part.startswith(self.partial) for part in path.split("/"))

    def durable(self, entry, before):
        return entry.changed < entry.synced <= before

    def rename(self, old, new, call, link=False):
        """A new name for `old`: when the process made it and the name is a
        final one, everything in it (a folder's entries and their names too)
        must be durable first."""
        entry = self.entries.get(old)
        if entry is not None and not self.is_partial(new):
            self.renamed_copies += 1
            unsynced = [e.path for e in self.entries.values()
                        if inside(e.path, old) and not self.durable(e, call.start)]
            unsynced += [n[1] for n in self.names
                         if inside(n[1], old) and not 0 <= n[3] <= call.start]
            if unsynced:
                self.violations.append(
                    f"line {call.start + 1}: {call.name} gives {old!r} the name {new!r} "
                    f"before a sync covers what was written to {sorted(set(unsynced))[:3]}")
        if not link:
            for path in [p for p in self.entries if inside(p, old)]:
                moved = self.entries.pop(path)
                moved.path = new + path[len(old):]
                self.entries[moved.path] = moved
            for name in self.names:
                if inside(name[1], old):
                    name[1] = new + name[1][len(old):]
        self.new_name(new, call)

    def remove(self, path, call):
        if path in self.entries:
            del self.entries[path]
            return
        if not any(inside(path, tree) for tree in self.sources):
            return
        self.source_removals += 1
        here = self.file_system(path)
        unsynced = [e.path for e in self.entries.values()
                    if self.file_system(e.path) != here and not self.durable(e, call.start)]
        unnamed = [n[1] for n in self.names
                   if n[0] != here and not 0 <= n[3] <= call.start]
        if unsynced or unnamed:
            what = sorted(set(unsynced + unnamed))
            self.violations.append(
                f"line {call.start + 1}: {call.name} removes {path!r} before a sync covers "
                f"the new entries {what[:3]}{' ...' if len(what) > 3 else ''}")

    def feed(self, call):
        for argument in call.arguments:
            number, path = descriptor(argument)
            if number not in (None, "AT_FDCWD"):
                self.paths[number] = path
        if call.result < 0:
            return
        name, arguments = call.name, call.arguments
        if call.result_path is not None and name in ("openat", "open", "creat", "openat2"):
            self.paths[str(call.result)] = call.result_path
            flags = arguments[2] if name in ("openat", "openat2") else arguments[1] if name == "open" else "O_CREAT"
            entry = self.entries.get(call.result_path)
            if entry is None and "O_CREAT" in flags:
                entry = self.entries[call.result_path] = Entry(call.result_path)
                self.new_name(call.result_path, call)
            if entry is not None:
                self.descriptors[str(call.result)] = entry
                if "O_TRUNC" in flags or "O_CREAT" in flags:
                    self.changed(entry, call)
        elif name == "close":
            number, _ = descriptor(arguments[0])
            self.descriptors.pop(number, None)
            self.paths.pop(number, None)
        elif name in FD_CHANGES:
            number, _ = descriptor(arguments[FD_CHANGES[name]])
            self.changed(self.descriptors.get(number), call)
        elif name == "utimensat" and arguments[1] == "NULL":
            number, _ = descriptor(arguments[0])
            self.changed(self.descriptors.get(number), call)
        elif name in NAME_CHANGES:
            folder, entry_name = NAME_CHANGES[name]
            path = self.path_of(arguments[folder] if folder is not None else None, arguments[entry_name])
            self.changed(self.entries.get(path), call)
        elif name in CREATIONS:
            folder, entry_name = CREATIONS[name]
            path = self.path_of(arguments[folder] if folder is not None else None, arguments[entry_name])
            if path:
                entry = self.entries[path] = Entry(path)
                self.changed(entry, call)
                self.new_name(path, call)
        elif name in ("rename", "renameat", "renameat2", "link", "linkat"):
            at = name.endswith("at") or name == "renameat2"
            old = self.path_of(arguments[0] if at else None, arguments[1 if at else 0])
            new = self.path_of(arguments[2] if at else None, arguments[3 if at else 1])
            if old and new:
                self.rename(old, new, call, link=name.startswith("link"))
        elif name in REMOVALS:
            folder, entry_name = REMOVALS[name]
            path = self.path_of(arguments[folder] if folder is not None else None, arguments[entry_name])
            if path:
                self.remove(path, call)
        elif name == "syncfs":
            _, path = descriptor(arguments[0])
            self.sync(call, file_system=self.file_system(path))
        elif name in ("fsync", "fdatasync"):
            number, path = descriptor(arguments[0])
            self.sync(call, entry=self.descriptors.get(number) or self.entries.get(path) or Entry(path))
        elif name == "sync":
            self.sync(call)


def check(lines, mounts, sources):
    """The checker after reading a whole trace: its violations and counts."""
    checker = Checker(list(mounts), list(sources))
    for call in parse(lines):
        checker.feed(call)
    return checker


def mount_points(mountinfo="/proc/self/mountinfo"):
    with open(mountinfo) as info:
        return [unescape(line.split()[4]) for line in info]
