"""Whether a move leaves its copies durable in the right order, read from a
system call trace (strace -f -y -s 4096, with the calls in TRACED).

The model follows crash-consistency checkers: after a power cut, what a file
system keeps of the calls made since its last sync is unknown, except that
one file system keeps its own metadata changes (names, owners, modes,
attributes, times) in their order, as a journal does; file data is kept
only once synced. So:

1. an entry the process made gets its final name (a rename or hard link to
   a name outside any entry still under a partial name) only once a sync
   covers the data written to it, and to all it holds if it is a folder
   (syncfs of its file system, fsync or fdatasync of the file, or sync);
2. an entry of a source tree is removed, or renamed off its name, only
   once its copy stands under its final name in the target tree, that name
   and the copy durable, and a sync covers every entry made, named or
   changed on other file systems: syncfs of that file system, fsync of the
   changed entry or of the folder that holds a new name, or sync. A source
   tree renamed away (e.g. exchanged for the link that replaces it) stays a
   source tree. The target trees start empty (a copy is always made), and
   markers of the layout (".dummy") are no part of a tree;
3. a marker made in a target tree is durable before its source tree is
   taken away as a whole (the switch), as the layout then reads it.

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

# Calls that write a file's data through a descriptor: name -> index of that argument.
DATA_CHANGES = {"write": 0, "pwrite64": 0, "writev": 0, "pwritev": 0, "pwritev2": 0,
                "copy_file_range": 2, "sendfile": 0, "splice": 2, "ftruncate": 0, "fallocate": 0}
# Calls that change the rest of an entry through a descriptor.
FD_CHANGES = {"fchown": 0, "fchmod": 0, "fsetxattr": 0, "fremovexattr": 0}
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
        elif c == "\\":
            # An escaped character, as in a descriptor's path.
            current += c + text[i + 1]
            i += 1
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
    """An entry the traced process made. Times are the order of trace lines."""
    path: str
    changed: int = -1  # when a change to it last returned
    synced: int = -1  # when the first sync to cover that change returned
    written: int = -1  # the same for changes to its data
    data_synced: int = -1

    def durable(self, before):
        """Whether everything of it was durable when `before` began."""
        return self.changed < self.synced <= before

    def data_durable(self, before):
        return self.written < 0 or self.written < self.data_synced <= before


@dataclass
class Name:
    """A name the process gave, `path` on `file_system`."""
    file_system: str
    path: str
    given: int
    synced: int = -1

    @property
    def folder(self):
        return self.path.rsplit("/", 1)[0] or "/"

    def durable(self, before):
        return 0 <= self.synced <= before


@dataclass
class Checker:
    mounts: list  # mount points, to tell the file system of a path
    trees: list  # (source tree, target tree) of each tree moved
    partial: str = ".devmode-partial-"  # the names of entries not yet in place
    markers: tuple = (".dummy",)
    violations: list = field(default_factory=list)
    renamed_copies: int = 0
    source_removals: int = 0

    def __post_init__(self):
        # Where each source tree stands now: [path, target tree].
        self.sources = [[source, target] for source, target in self.trees]
        self.entries = {}  # path -> Entry
        self.descriptors = {}  # number -> Entry
        self.paths = {}  # number -> path, as last seen
        self.names = []  # Name

    def file_system(self, path):
        return max((mount for mount in self.mounts if inside(path, mount)), key=len)

    def is_partial(self, path):
        """Whether a path lies in (or is) an entry under a partial name,
        which a crash leaves to be cleared away."""
        return any(part.startswith(self.partial) for part in path.split("/"))

    def is_marker(self, path):
        return path.rsplit("/", 1)[-1] in self.markers

    def source_of(self, path):
        """(source tree as it stands now, its target) of a path in one, or None."""
        return next((tree for tree in self.sources if inside(path, tree[0])), None)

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

    def changed(self, entry, call, data=False):
        if entry:
            entry.changed = call.end
            if data:
                entry.written = call.end

    def new_name(self, path, call):
        self.names.append(Name(self.file_system(path), path, call.end))

    def sync(self, call, file_system=None, entry=None):
        """A sync that began at call.start and returned at call.end: of one
        file system, of one entry (a folder's fsync covers its names too),
        or of everything."""
        whole = entry is None
        for candidate in self.entries.values():
            if not (candidate is entry if not whole else
                    file_system in (None, self.file_system(candidate.path))):
                continue
            # The first sync to return after covering a change makes it durable.
            if candidate.changed >= candidate.synced and candidate.changed < call.start:
                candidate.synced = call.end
            if candidate.written >= candidate.data_synced and candidate.written < call.start:
                candidate.data_synced = call.end
        for name in self.names:
            covered = name.folder == entry.path if not whole else file_system in (None, name.file_system)
            if covered and name.synced < 0 and name.given < call.start:
                name.synced = call.end

    def moved(self, moves):
        """What stood at each `old` of `moves` (pairs of old, new: entries,
        names) now stands at its `new`, all at once."""
        def place(path):
            for old, new in moves:
                if inside(path, old):
                    return new + path[len(old):]
            return path
        entries = list(self.entries.values())
        self.entries = {}
        for entry in entries:
            entry.path = place(entry.path)
            self.entries[entry.path] = entry
        for name in self.names:
            name.path = place(name.path)

    def rename(self, old, new, call, link=False, exchange=False):
        """A new name for `old` (or, exchanging, new names for both)."""
        entry = self.entries.get(old)
        if entry is not None and not self.is_partial(new):
            self.renamed_copies += 1
            unsynced = [e.path for e in self.entries.values()
                        if inside(e.path, old) and not e.data_durable(call.start)]
            if unsynced:
                self.violations.append(
                    f"line {call.start + 1}: {call.name} gives {old!r} the name {new!r} "
                    f"before a sync covers the data written to {sorted(unsynced)[:3]}")
        for source, target in ((old, new), (new, old)) if exchange else ((old, new),):
            tree = self.source_of(source)
            if tree and not self.source_of(target) and not link:
                self.source_removed(source, call)
                if source == tree[0]:
                    tree[0] = target
        if not link:
            self.moved([(old, new), (new, old)] if exchange else [(old, new)])
        self.new_name(new, call)
        if exchange:
            self.new_name(old, call)

    def remove(self, path, call):
        if path in self.entries:
            del self.entries[path]
        elif self.source_of(path):
            self.source_removed(path, call)

    def source_removed(self, path, call):
        source, target = self.source_of(path)
        relative = path[len(source) + 1:]
        if self.is_partial(relative) or relative in self.markers:
            return
        self.source_removals += 1
        copy = target + "/" + relative if relative else target
        # Every name on the way to the copy, and the copy, must be durable.
        for depth in range(target.count("/"), copy.count("/") + 1):
            prefix = "/".join(copy.split("/")[:depth + 1])
            given = [name for name in self.names if name.path == prefix]
            if (prefix == copy and not given) or any(not name.durable(call.start) for name in given):
                self.violations.append(
                    f"line {call.start + 1}: {call.name} takes {path!r} away before its copy "
                    f"{copy!r} stands durably under its final name")
                return
        # The whole tree taken away: no copy may still wait for its final name.
        waiting = [e.path for e in self.entries.values() if inside(e.path, target) and self.is_partial(e.path)]
        if not relative and waiting:
            self.violations.append(
                f"line {call.start + 1}: {call.name} takes the tree {path!r} away while copies still "
                f"have partial names: {sorted(waiting)[:3]}")
        # A marker made in the target tree says what the tree is once it is the one reached.
        markers = [e.path for e in self.entries.values() if e.path.rsplit("/", 1)[0] == target and
                   self.is_marker(e.path) and not e.durable(call.start)]
        if not relative and markers:
            self.violations.append(
                f"line {call.start + 1}: {call.name} takes the tree {path!r} away before a sync "
                f"covers its marker {markers[0]!r}")
        here = self.file_system(path)
        unsynced = [e.path for e in self.entries.values() if self.file_system(e.path) != here and
                    not e.durable(call.start) and not self.is_marker(e.path)]
        unnamed = [n.path for n in self.names if n.file_system != here and
                   not n.durable(call.start) and not self.is_marker(n.path)]
        if unsynced or unnamed:
            what = sorted(set(unsynced + unnamed))
            self.violations.append(
                f"line {call.start + 1}: {call.name} takes {path!r} away before a sync covers "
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
        elif name in DATA_CHANGES or name in FD_CHANGES:
            number, _ = descriptor(arguments[DATA_CHANGES.get(name, FD_CHANGES.get(name))])
            self.changed(self.descriptors.get(number), call, data=name in DATA_CHANGES)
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
            exchange = name == "renameat2" and "RENAME_EXCHANGE" in arguments[4]
            if old and new:
                self.rename(old, new, call, link=name.startswith("link"), exchange=exchange)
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


def check(lines, mounts, trees):
    """The checker after reading a whole trace of moves of `trees`, pairs of
    (source tree, target tree): its violations and counts."""
    checker = Checker(list(mounts), list(trees))
    for call in parse(lines):
        checker.feed(call)
    return checker


def mount_points(mountinfo="/proc/self/mountinfo"):
    with open(mountinfo) as info:
        return [unescape(line.split()[4]) for line in info]
