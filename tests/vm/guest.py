"""The guest's half of the power-cut proof (tests/vm/powercut.py is the
host's). It runs as the guest's job, in one of three modes that job.json in
the job folder names:

- prepare: lays out a scenario's starting state on the fresh disks (ubda,
  the root file system; ubdb, /home), with nothing logged.
- record: puts dm-log-writes (log on ubdc) under both file systems, which
  are two partitions of one logged disk as on a device, and runs the
  scenario's requests through the daemon's own code, each under
  commit_tracer (tests/vm/commit_tracer.cpp), which commits a file system's
  journal right before each write a request makes on it, and before each
  of the request's own syncs that follows renames: a power cut can come
  there, every run. After each request returns, a mark in the log and a
  flush of the disk alone: a power cut right then.
- check: for each replay point the host made (the disks as a power cut left
  them, the journal already recovered), mounts them, checks what the
  scenario promises, runs the next request and checks its outcome.

Both ext4 file systems are mounted with noauto_da_alloc, so that a file
renamed over another before its data is flushed shows as it would on a file
system without that heuristic. The root file system is mounted at /mnt/root
and /home at /mnt/root/home;
"/var/lib" and "/home" of the guest are bound to theirs, since the settings
store and the preload file have fixed paths. The debug tree move takes the
root folder as its argument."""

import configparser
import ctypes
import fcntl
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dbus"))
from debugtree import TABLE, lay_out, manifest  # noqa: E402

ROOT = "/mnt/root"
HOME = "/home/.system"
TREES = ("/usr/lib/debug", "/usr/src/debug")
PARTIAL = ".devmode-partial-"
SETTINGS = "/var/lib/vestrand/vestrand.conf"
PRELOAD = "/home/defaultuser/.local/share/pravix/permission.local"
PRELOAD_CONTENT = b"env LD_PRELOAD=/usr/lib/libpravix-driver-hook.so\n"
SECTOR = 512
# The library tree holds every kind of entry; the source tree the same but
# hard links, as source trees do: a move of it finishes in one pass, with
# nothing left behind for a second one to sync, so that what must be on the
# disk before its removals start shows (the switch to the new tree).
TABLES = {TREES[0]: TABLE, TREES[1]: [row for row in TABLE if row[1] != "hardlink"]}


def run(*command, check=True):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check and result.returncode != 0:
        raise RuntimeError(f"{command}: exit status {result.returncode}: {result.stdout.decode(errors='replace')}")
    return result.returncode


# Mounts and loop devices through the system calls themselves: a process
# started in the guest costs more than what it does here.
LIBC = ctypes.CDLL(None, use_errno=True)
MS_BIND = 4096
LOOP_SET_FD, LOOP_CLR_FD, LOOP_CTL_GET_FREE = 0x4C00, 0x4C01, 0x4C82


def checked(result, what):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")


EXT4_OPTIONS = "noauto_da_alloc"


def mount_one(source, target, kind=None, flags=0, options=None):
    checked(LIBC.mount(os.fsencode(source), os.fsencode(target), kind and kind.encode(), flags,
                       options and options.encode()),
            f"mount {source} on {target}")


def mount(root_device, home_device, job):
    os.makedirs(ROOT, exist_ok=True)
    mount_one(root_device, ROOT, "ext4", options=EXT4_OPTIONS)
    os.makedirs(ROOT + "/home", exist_ok=True)
    if job["across"]:
        mount_one(home_device, ROOT + "/home", "ext4", options=EXT4_OPTIONS)
    os.makedirs(ROOT + "/var/lib", exist_ok=True)
    mount_one(ROOT + "/var/lib", "/var/lib", flags=MS_BIND)
    mount_one(ROOT + "/home", "/home", flags=MS_BIND)


def unmount(job):
    for point in ("/home", "/var/lib") + ((ROOT + "/home",) if job["across"] else ()) + (ROOT,):
        checked(LIBC.umount2(os.fsencode(point), 0), f"umount {point}")


class Loop:
    """A loop device over an image file."""

    def __init__(self, image):
        control = os.open("/dev/loop-control", os.O_RDWR)
        try:
            number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
        finally:
            os.close(control)
        self.path = f"/dev/loop{number}"
        self.fd = os.open(self.path, os.O_RDWR)
        backing = os.open(image, os.O_RDWR)
        try:
            fcntl.ioctl(self.fd, LOOP_SET_FD, backing)
        finally:
            os.close(backing)

    def detach(self):
        fcntl.ioctl(self.fd, LOOP_CLR_FD, 0)
        os.close(self.fd)


def request(job, operation, traced=False):
    """Runs one request through the daemon's code, under commit_tracer when
    `traced`; its exit status."""
    kind = operation[0]
    if kind == "move":
        # The move tool exits with the move's result: 1 is success.
        command = [job["move_tool"], ROOT, operation[1]]
    elif kind == "set":
        command = [job["stateful_tool"], "set", str(operation[1]), operation[2]]
    else:
        command = [job["stateful_tool"], "preload", operation[1]]
    if traced:
        command = [job["commit_tracer"], *CommitFiles.PATHS, "--"] + command
    return run(*command, check=False)


def succeeded(operation, status):
    return status == (1 if operation[0] == "move" else 0)


def tree_manifests():
    """{tree: manifest} of each root tree and home tree that is a folder."""
    found = {}
    for tree in TREES:
        for path in (ROOT + tree, ROOT + HOME + tree):
            if os.path.isdir(path) and not os.path.islink(path):
                found[path] = device_manifest(path)
    return found


def prepare(job):
    mount("/dev/ubda", "/dev/ubdb", job)
    start = job["start"]
    result = {}
    if "trees" in start:
        for tree in TREES:
            os.makedirs(ROOT + tree)
            lay_out(ROOT + tree, TABLES[tree])
        result["original"] = {tree: device_manifest(ROOT + tree) for tree in TREES}
        if start["trees"] == "home":
            status = request(job, ("move", "home"))
            assert status == 1, status
    if start.get("settings"):
        os.makedirs(os.path.dirname(SETTINGS))
        with open(SETTINGS, "w") as file:
            file.write(start["settings"])
    if start.get("preload"):
        os.makedirs(os.path.dirname(PRELOAD))
        with open(PRELOAD, "wb") as file:
            file.write(PRELOAD_CONTENT)
    os.makedirs("/home/defaultuser", exist_ok=True)
    CommitFiles.make()
    unmount(job)
    return result


class CommitFiles:
    """commit_tracer's files, one on each file system, made before the log
    starts and then only given new times, so that the host can tell states
    apart by all else."""

    PATHS = (ROOT + "/var/tmp/commits", ROOT + "/home/commits")

    @classmethod
    def make(cls):
        for path in cls.PATHS:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as file:
                file.write(b"commits")


def flush(device):
    """A flush of the disk alone, with no file system's journal committed:
    what a power cut at this moment leaves."""
    fd = os.open(device, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def record(job):
    sizes = job["sizes"]
    total = sum(sizes)
    sectors = [size // SECTOR for size in sizes]
    run("modprobe", "dm-log-writes")
    disk = create("disk", f"0 {sectors[0]} linear /dev/ubda 0\n{sectors[0]} {sectors[1]} linear /dev/ubdb 0")
    logged = create("logged", f"0 {total // SECTOR} log-writes {disk} /dev/ubdc")
    root = create("root", f"0 {sectors[0]} linear {logged} 0")
    home = create("home", f"0 {sectors[1]} linear {logged} {sectors[0]}")
    mount(root, home, job)
    run("dmsetup", "message", "logged", "0", "mark", "mounted")
    statuses = []
    for number, operation in enumerate(job["operations"]):
        statuses.append(request(job, operation, traced=True))
        # Marks go into the log at once: every durable state after this one
        # is one the request had returned before.
        run("dmsetup", "message", "logged", "0", "mark", f"returned-{number}")
        flush(logged)
    result = {"statuses": statuses}
    if "trees" in job["start"]:
        result["final"] = tree_manifests()
    unmount(job)
    run("dmsetup", "message", "logged", "0", "mark", "unmounted")
    for device in ("home", "root", "logged", "disk"):
        run("dmsetup", "remove", device)
    return result


def device_manifest(tree):
    """The manifest of a tree below the root folder, in JSON's terms, with
    the targets of links out of the tree as the device names them."""
    entries = encode(manifest(tree))
    for entry in entries.values():
        target = entry.get("target")
        if isinstance(target, str) and target.startswith(ROOT + "/"):
            entry["target"] = target[len(ROOT):]
    return entries


def create(name, table):
    """A device-mapper device; its node (the guest has no udev for the
    names under /dev/mapper)."""
    run("dmsetup", "create", name, "--table", table)
    minor = subprocess.run(["dmsetup", "info", "-c", "--noheadings", "-o", "minor", name], check=True,
                           stdout=subprocess.PIPE, text=True).stdout.strip()
    return f"/dev/dm-{minor}"


def encode(entries):
    """A manifest in JSON's terms (names as text, tuples as lists)."""
    return json.loads(json.dumps({os.fsdecode(name): value for name, value in entries.items()},
                                 default=os.fsdecode))


class Point:
    """What one replay point shows; each check that fails adds a line."""

    def __init__(self, job, point):
        self.job = job
        self.point = point
        self.failures = []

    def fail(self, text, late=False, altered=False):
        """A check failed: a loss, or (`late`) a request that had returned
        but whose outcome was not yet durable, or (`altered`) the next
        request left all data whole but not every name a file shared, or
        every folder's times, as they were."""
        self.failures.append({"kind": "late" if late else "altered" if altered else "lost", "text": text})

    # The debug trees

    def check_trees(self, original, returned):
        for tree in TREES:
            self.check_tree(tree, {name: entry for name, entry in original[tree].items()}, returned)

    def check_tree(self, tree, original, returned):
        root, home = ROOT + tree, ROOT + HOME + tree
        sides = []
        if os.path.islink(root):
            target = os.readlink(root)
            if target != HOME + tree:
                self.fail(f"{tree} links to {target!r}")
            if not os.path.isdir(home) or not os.path.isfile(os.path.join(home, ".dummy")):
                self.fail(f"{tree} links to a home tree that is missing or has no marker")
        elif os.path.isdir(root):
            sides.append(root)
        else:
            self.fail(f"{tree}: the root path is neither a folder nor a link")
        if os.path.isdir(home) and not os.path.islink(home):
            sides.append(home)
        found = {side: device_manifest(side) for side in sides}
        # Every file whole under its root path or at its old place.
        for name, entry in original.items():
            if entry["type"] != 0o100000:
                continue
            if not any(self.whole(manifests.get(name), entry) for manifests in found.values()):
                self.fail(f"{tree}/{name}: whole in no tree ({[side for side in found if name in found[side]]})")
        # Nothing under a final name but what the tree held.
        for side, manifests in found.items():
            for name, entry in manifests.items():
                if PARTIAL in name or name == ".dummy":
                    continue
                expected = original.get(name)
                if expected is None:
                    self.fail(f"{side}/{name}: not in the tree")
                elif not self.same(entry, expected):
                    self.fail(f"{side}/{name}: {self.difference(entry, expected)}")
        direction = self.job["operations"][0][1]
        if returned and not in_place(direction, tree):
            self.fail(f"{tree}: the move had returned, but the trees stand as {layout(tree)}", late=True)

    @staticmethod
    def whole(entry, expected):
        return entry is not None and entry["type"] == expected["type"] and \
            entry.get("size") == expected["size"] and entry.get("data") == expected["data"]

    @staticmethod
    def comparable(entry):
        # A folder's times change as entries come and go, until the move sets
        # them at the end; which names a file shares shows once all are in.
        kept = {field: value for field, value in entry.items() if field != "names"}
        if entry["type"] == 0o40000:
            kept.pop("times")
        return kept

    def same(self, entry, expected):
        return self.comparable(entry) == self.comparable(expected)

    def difference(self, entry, expected):
        a, b = self.comparable(entry), self.comparable(expected)
        return {field: (a.get(field), b.get(field)) for field in set(a) | set(b) if a.get(field) != b.get(field)}

    def check_trees_after(self, direction, original, final):
        """The trees as a finished move leaves them."""
        for tree in TREES:
            if not in_place(direction, tree):
                self.fail(f"after the next request ({direction}), {tree} is not in place")
                continue
            place = ROOT + HOME + tree if direction == "home" else ROOT + tree
            expected = final.get(place) or original[tree]
            found = device_manifest(place)
            differences = [(name, self.difference(entry, expected[name]) if name in expected else "not in the tree")
                           for name, entry in found.items() if expected.get(name) != entry]
            differences += [(name, "missing") for name in expected if name not in found]
            if differences:
                # Only the names a file shares, or a folder's times, differ:
                # the data is all there.
                altered = all(name in expected and name in found and self.same(found[name], expected[name])
                              for name, _ in differences)
                self.fail(f"after the next request ({direction}), {place} differs: {differences[:3]}",
                          altered=altered)

    # Settings and preload

    def settings_states(self):
        """The key sets the file holds: at the start, then after each write."""
        state = settings_values(self.job["start"]["settings"])
        states = [dict(state)]
        for operation in self.job["operations"]:
            state[operation[1]] = operation[2]
            states.append(dict(state))
        return states

    def read_settings(self):
        """The keys the settings file holds (none when it is missing), or
        None when it does not parse."""
        try:
            with open(SETTINGS) as file:
                # An empty file holds no keys, as a missing one: the store
                # makes a missing file empty before its first write.
                return settings_values(file.read())
        except FileNotFoundError:
            return {}
        except (OSError, configparser.Error, UnicodeDecodeError) as error:
            self.fail(f"the settings file does not parse: {error}")
            return None

    def check_settings(self, returned):
        values = self.read_settings()
        if values is not None:
            self.check_state("the settings file", values, self.settings_states(), returned)
        return values

    def check_state(self, what, found, states, returned):
        """`found` must be the state after the last write that returned, or
        after the one under way; an earlier one means a returned write was
        not yet durable."""
        if found in states[returned:returned + 2]:
            return
        if found in states[:returned]:
            self.fail(f"{what} is as before a write that had returned: {found}", late=True)
        else:
            self.fail(f"{what} holds {found}, neither the old nor the new state of {states[returned:returned + 2]}")

    def read_preload(self):
        """Whether the preload file is there; a file not whole is a loss."""
        try:
            with open(PRELOAD, "rb") as file:
                content = file.read()
        except FileNotFoundError:
            return False
        if content != PRELOAD_CONTENT:
            self.fail(f"the preload file holds {content!r}")
        return True

    def check_preload(self, returned):
        states = [self.job["start"]["preload"]] + [operation[1] == "on" for operation in self.job["operations"]]
        self.check_state("the preload file's presence", self.read_preload(), states, returned)

    def check_after(self, operation, before):
        """The state a write asked again leaves: its own change made, on
        what the point held (`before`, the settings it held)."""
        if operation[0] == "set":
            expected = {**before, operation[1]: operation[2]} if before is not None else None
            values = self.read_settings()
            if expected is not None and values is not None and values != expected:
                self.fail(f"the next write left the settings {values}, not {expected}")
        elif operation[0] == "preload":
            if self.read_preload() != (operation[1] == "on"):
                self.fail(f"the next preload write ({operation[1]}) did not take")
            leftovers = [name for name in os.listdir(os.path.dirname(PRELOAD)) if name != "permission.local"]
            if leftovers:
                self.fail(f"the next preload write left {leftovers}")


def in_place(direction, tree):
    """Whether a tree stands as a finished move `direction` leaves it."""
    root, home = ROOT + tree, ROOT + HOME + tree
    if direction == "home":
        return os.path.islink(root) and os.readlink(root) == HOME + tree and os.path.isfile(home + "/.dummy")
    return os.path.isdir(root) and not os.path.islink(root) and not os.path.lexists(home)


def layout(tree):
    """How a tree's root path and home tree stand, in a few words."""
    root, home = ROOT + tree, ROOT + HOME + tree
    shown = []
    for name, path in (("root path", root), ("home tree", home)):
        if os.path.islink(path):
            shown.append(f"{name} a link to {os.readlink(path)}")
        elif os.path.isdir(path):
            shown.append(f"{name} a folder of {len(os.listdir(path))} entries")
        else:
            shown.append(f"no {name}")
    partials = [name for name in os.listdir(os.path.dirname(root)) if name.startswith(PARTIAL)]
    return ", ".join(shown + ([f"beside it {partials}"] if partials else []))


def settings_values(text):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read_string(text or "")
    names = {"developermode/enabled": 0, "developermode/remoteConnectionEnabled": 1,
             "developermode/validationEnabled": 2, "developermode/silentInstallationEnabled": 3,
             "developermode/homeDebugEnabled": 4, "developermode/serviceBlocked": 5,
             "internal/initialized": 6, "internal/usbDevMode": 7, "internal/usbDevModeConfig": 8,
             "developermode/uiAutoTestsEnabled": 9}
    return {names[f"{section}/{key}"]: value
            for section in parser.sections() for key, value in parser[section].items()}


def check(job):
    run("modprobe", "loop")
    results = []
    for point in job["points"]:
        checker = Point(job, point)
        times = [time.monotonic()]
        loops = [Loop(f"{point['folder']}/{name}.img") for name in ("root", "home")]
        try:
            check_point(job, point, checker, loops, times)
        except (OSError, subprocess.SubprocessError) as error:
            # A state the kernel will not mount, say: a loss, and the next point.
            checker.fail(f"could not be checked: {error}")
            for target in ("/home", "/var/lib", ROOT + "/home", ROOT):
                LIBC.umount2(os.fsencode(target), 0)
        for loop in loops:
            loop.detach()
        times.append(time.monotonic())
        results.append({"index": point["index"], "failures": checker.failures,
                        "seconds": [round(b - a, 3) for a, b in zip(times, times[1:])]})
    return {"points": results}


def check_point(job, point, checker, loops, times):
    mount(loops[0].path, loops[1].path, job)
    times.append(time.monotonic())
    returned = point["returned"]
    start = job["start"]
    if "trees" in start:
        checker.check_trees(job["original"], returned)
    settings = checker.check_settings(returned) if "settings" in start else None
    if "preload" in start:
        checker.check_preload(returned)
    times.append(time.monotonic())
    # The request under way, or the last one made, asked again.
    operations = job["operations"]
    operation = operations[min(returned, len(operations) - 1)]
    if point["next"] == "undo":
        operation = ("move", "back" if operation[1] == "home" else "home")
    status = request(job, operation)
    if not succeeded(operation, status):
        checker.fail(f"the next request {operation} failed with {status}")
    elif operation[0] == "move":
        final = job["final"] if point["next"] == "finish" else {}
        checker.check_trees_after(operation[1], job["original"], final)
    else:
        checker.check_after(operation, settings)
    times.append(time.monotonic())
    unmount(job)


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "job.json")) as file:
        job = json.load(file)
    result = {"prepare": prepare, "record": record, "check": check}[job["mode"]](job)
    with open(os.path.join(folder, "result.json"), "w") as file:
        json.dump(result, file)


if __name__ == "__main__":
    main()
