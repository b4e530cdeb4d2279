"""A power cut at every flush of the daemon's durable writes, on a real
kernel: a user-mode Linux guest whose root Debian's packages make
(mmdebstrap, kept in the build folder), with "/" and "/home" two ext4
partitions of one disk under dm-log-writes, as on a device.

For each scenario (the debug tree move both ways, across file systems and
on one; settings writes of each kind; the preload writes) the guest lays
out the start, then runs the requests through the daemon's own code with
the disk logged (tests/vm/guest.py), the journal of a file system committed
right before each write a request makes on it and before each of its syncs
that follows renames (tests/vm/commit_tracer.cpp; the request's own syncs
commit the rest), and the disk flushed once each request has returned. The
log, replayed on the host up to every flush and FUA write, gives each state
a power cut can leave there. Each is checked: e2fsck finds it clean after
journal recovery, and a guest mounts it, checks the files (guest.py: each
tree file whole in one of its places, nothing short under a final name, the
layout one the next request can finish or undo, the settings old or new,
the preload file absent or whole), makes the next request and checks that
it sets things right.

  powercut.py --build DIR --move-tool PATH --stateful-tool PATH --commit-tracer PATH
              [--jobs N] [SCENARIO...]

Prints, per scenario, the replay points, the distinct states among them,
the states checked (each with its next request), and those that lost
something, those where a request had returned before its outcome was on
the disk ("late"), and those where the next request left all data whole
but not every hard link or folder time as it was ("altered"). Exit status 1
when a state lost something, was altered, or was late where the scenario
does not name that as known, 0 otherwise, 77 (skipped) where this machine
cannot run the guest."""

import argparse
import concurrent.futures
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import logwrites

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
KERNEL = "/usr/bin/linux.uml"
MODULES = "/usr/lib/uml/modules"
SKIPPED = 77
MiB = 1 << 20
# Room on "/" for moving back: more than the 300 MiB the move keeps free.
ROOT_SIZE = 512 * MiB
HOME_SIZE = 64 * MiB
LOG_SIZE = 512 * MiB
GUEST_PACKAGES = ["bash", "coreutils", "mount", "util-linux", "kmod", "dmsetup", "python3",
                  "libqt5core5a", "libqt5dbus5", "libqt5concurrent5", "libpackagekitqt5-1"]
# Replay points checked in one boot of the guest.
BATCH = 24

TREES_AT_ROOT = {"trees": "root"}
TREES_AT_HOME = {"trees": "home"}
SCENARIOS = {
    "move-home-across": {"start": TREES_AT_ROOT, "across": True, "operations": [["move", "home"]]},
    "move-back-across": {"start": TREES_AT_HOME, "across": True, "operations": [["move", "back"]]},
    "move-home-within": {"start": TREES_AT_ROOT, "across": False, "operations": [["move", "home"]]},
    "move-back-within": {"start": TREES_AT_HOME, "across": False, "operations": [["move", "back"]]},
    # The first write makes the folder and the file; then a key beside
    # others, a key in a group of its own, a value changed.
    "settings": {"start": {"settings": None}, "across": True,
                 "operations": [["set", 2, "true"], ["set", 3, "true"], ["set", 6, "true"],
                                ["set", 2, "false"]]},
    # Granted with its folders made, granted again over the file, withdrawn.
    "preload": {"start": {"preload": False}, "across": True,
                "operations": [["preload", "on"], ["preload", "on"], ["preload", "off"]]},
}


def say(text):
    print(f"powercut: {text}", flush=True)


def skip(reason):
    print(f"powercut: SKIPPED: {reason}", flush=True)
    sys.exit(SKIPPED)


def kernel_version():
    versions = sorted(os.listdir(MODULES)) if os.path.isdir(MODULES) else []
    return versions[-1] if versions else None


def debian_sources():
    return [path for path in ["/etc/apt/sources.list"] + glob.glob("/etc/apt/sources.list.d/*.list") +
            glob.glob("/etc/apt/sources.list.d/*.sources")
            if os.path.isfile(path) and os.path.getsize(path) > 0]


def guest_root(work):
    """The guest's root folder, made once and kept while its packages stay."""
    root = os.path.join(work, "guest")
    stamp = os.path.join(work, "guest.stamp")
    wanted = hashlib.sha256(" ".join(GUEST_PACKAGES + [kernel_version()]).encode()).hexdigest()
    if os.path.isdir(root) and os.path.exists(stamp) and open(stamp).read() == wanted:
        return root
    say("making the guest's root with mmdebstrap")
    shutil.rmtree(root, ignore_errors=True)
    if os.path.exists(stamp):
        os.unlink(stamp)
    with open(os.path.join(work, "mmdebstrap.log"), "w") as log:
        status = subprocess.run(["unshare", "--mount", "--propagation", "private", "mmdebstrap", "--quiet",
                                 "--variant=essential", "--include=" + ",".join(GUEST_PACKAGES),
                                 "bookworm", root] + debian_sources(), stdout=log, stderr=subprocess.STDOUT)
    if status.returncode != 0:
        sys.exit(f"powercut: mmdebstrap failed, see {work}/mmdebstrap.log")
    shutil.copytree(os.path.join(MODULES, kernel_version()), os.path.join(root, "lib/modules", kernel_version()))
    with open(stamp, "w") as file:
        file.write(wanted)
    return root


class Guest:
    def __init__(self, root, scratch, build):
        self.root = root
        self.scratch = scratch
        self.build = build
        # The guest mounts these folders of the host at the same paths (the
        # scratch folder's lies on the guest's own /tmp, guest-init makes it).
        for folder in (SOURCE, build):
            os.makedirs(self.root + folder, exist_ok=True)
        shutil.copy(os.path.join(HERE, "guest-init"), os.path.join(root, "sbin/devmode-vm-init"))

    def run(self, folder, job, disks=(), timeout=600):
        """Runs a job of guest.py in a booted guest; its result."""
        with open(os.path.join(folder, "job.json"), "w") as file:
            json.dump(job, file)
        for name in ("status", "result.json"):
            if os.path.exists(os.path.join(folder, name)):
                os.unlink(os.path.join(folder, name))
        uml = os.path.join(folder, "uml")
        os.makedirs(uml, exist_ok=True)
        command = [KERNEL, "mem=256M", "root=/dev/root", "rootfstype=hostfs", "rootflags=" + self.root, "rw",
                   "init=/sbin/devmode-vm-init", "quiet", "con=null", "con0=null,fd:1", "uml_dir=" + uml,
                   "umid=devmode", f"vmsource={SOURCE}", f"vmbuild={self.build}", f"vmscratch={self.scratch}",
                   f"vmjob={folder}"]
        command += [f"ubd{number}={disk}" for number, disk in enumerate(disks)]
        with open(os.path.join(folder, "console.log"), "w") as console:
            subprocess.run(command, stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                           timeout=timeout, env=dict(os.environ, TMPDIR=self.scratch))
        status = open(os.path.join(folder, "status")).read().strip() if os.path.exists(
            os.path.join(folder, "status")) else None
        if status != "0":
            log = open(os.path.join(folder, "guest.log")).read() if os.path.exists(
                os.path.join(folder, "guest.log")) else open(os.path.join(folder, "console.log")).read()
            raise RuntimeError(f"the guest's {job['mode']} job in {folder} failed ({status}):\n{log[-3000:]}")
        with open(os.path.join(folder, "result.json")) as file:
            return json.load(file)


def make_file_system(path, size):
    with open(path, "wb") as file:
        file.truncate(size)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-m", "0", "-N", "4096", "-J", "size=8",
                    "-E", "lazy_itable_init=1,lazy_journal_init=1,nodiscard", path], check=True)


class StateDigest:
    """A digest of a file system image that leaves out what differs between
    states that are alike for every check: commit_tracer's files (their data
    and inode), the journal (already recovered), the superblock and group
    descriptors (counts and times that follow from the rest)."""

    def __init__(self, base, own_files):
        info = subprocess.run(["dumpe2fs", "-h", base], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, check=True).stdout
        block = int(re.search(r"^Block size:\s+(\d+)", info, re.M).group(1))
        self.masks = [(0, 2 * block)]
        for path in ["<8>"] + own_files:
            blocks = debugfs(base, f"blocks {path}").split()
            self.masks += [(int(number) * block, block) for number in blocks]
        for path in own_files:
            where = re.search(r"located at block (\d+), offset (0x[0-9a-f]+)", debugfs(base, f"imap {path}"))
            self.masks.append((int(where.group(1)) * block + int(where.group(2), 16), 256))

    def __call__(self, image):
        digest = hashlib.sha256()
        with open(image, "rb") as file:
            for offset, data in logwrites.data_regions(file):
                data = bytearray(data)
                for start, length in self.masks:
                    low, high = max(start, offset), min(start + length, offset + len(data))
                    if low < high:
                        data[low - offset:high - offset] = bytes(high - low)
                digest.update(offset.to_bytes(8, "little") + data)
        return digest.hexdigest()


def debugfs(image, request):
    return subprocess.run(["debugfs", "-R", request, image], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, check=True).stdout


def clean_after_recovery(image):
    """None when e2fsck, once it has recovered the journal, finds nothing
    wrong; else what it said."""
    subprocess.run(["e2fsck", "-y", "-E", "journal_only", image], stdout=subprocess.PIPE,
                   stderr=subprocess.STDOUT)
    check = subprocess.run(["e2fsck", "-f", "-n", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
    return None if check.returncode == 0 else check.stdout.strip()[-600:]


class Scenario:
    def __init__(self, name, guest, tools, work):
        self.name = name
        self.spec = SCENARIOS[name]
        self.guest = guest
        self.tools = tools
        self.folder = os.path.join(work, name)
        # {(log entry, next request): what failed} of the states that lost something,
        self.losses = {}
        # of those where a request had returned but what it wrote was not yet durable,
        self.late = {}
        # and of those where the next request left all data whole, but not
        # every hard link or folder time as it was.
        self.altered = {}
        # Replay points, the distinct states among them, and those times the
        # next requests tried on each.
        self.points = 0
        self.distinct = 0
        self.states = 0
        # Time the guest took for all points: mounting, checking, the next request, unmounting.
        self.seconds = [0.0] * 4

    def job(self, mode, **more):
        return dict(self.spec, mode=mode, sizes=[ROOT_SIZE, HOME_SIZE], **self.tools,
                    **more)

    def path(self, name):
        return os.path.join(self.folder, name)

    def run(self):
        started = time.monotonic()
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        make_file_system(self.path("root.img"), ROOT_SIZE)
        make_file_system(self.path("home.img"), HOME_SIZE)
        prepared = self.guest.run(self.folder, self.job("prepare"), [self.path("root.img"), self.path("home.img")])
        for name in ("root", "home"):
            logwrites.copy_sparse(self.path(f"{name}.img"), self.path(f"base-{name}.img"))
        with open(self.path("log.img"), "wb") as file:
            file.truncate(LOG_SIZE)
        recorded = self.guest.run(self.folder, self.job("record"),
                                  [self.path("root.img"), self.path("home.img"), self.path("log.img")])
        expected = [1 if operation[0] == "move" else 0 for operation in self.spec["operations"]]
        if recorded["statuses"] != expected:
            raise RuntimeError(f"{self.name}: the requests returned {recorded['statuses']}, not {expected}")
        self.replay(prepared, recorded)
        say(f"{self.name}: {self.points} replay points, {self.distinct} distinct, {len(self.losses)} states lost, "
            f"{len(self.late)} late, "
            f"{time.monotonic() - started:.0f} s (in the guest: {', '.join(f'{t:.0f}' for t in self.seconds)} s "
            "mounting, checking, asking again, unmounting)")
        return self

    def run_reporting(self):
        """run(), with a scenario that could not be carried out counted as a loss."""
        try:
            return self.run()
        except (OSError, RuntimeError, ValueError, subprocess.SubprocessError) as error:
            say(f"{self.name}: could not be carried out: {error}")
            self.lose(self.losses, -1, "none", f"the scenario could not be carried out: {error}")
            return self

    def replay(self, prepared, recorded):
        sector_size, entries = logwrites.read(self.path("log.img"))
        for name in ("root", "home"):
            logwrites.copy_sparse(self.path(f"base-{name}.img"), self.path(f"now-{name}.img"))
        disk = logwrites.Disk(self.path("log.img"), sector_size,
                              [(self.path("now-root.img"), 0, ROOT_SIZE),
                               (self.path("now-home.img"), ROOT_SIZE, HOME_SIZE)])
        returned, batch, seen = 0, [], set()
        across = self.spec["across"]
        digests = {"root": StateDigest(self.path("base-root.img"),
                                       ["/var/tmp/commits"] + ([] if across else ["/home/commits"])),
                   "home": StateDigest(self.path("base-home.img"), ["/commits"] if across else [])}
        moves = self.spec["operations"][0][0] == "move"
        # Points before the file systems were mounted show nothing of the requests.
        mounted = False
        for entry in entries:
            disk.apply(entry)
            if entry.flags & logwrites.MARK:
                mounted |= entry.mark == "mounted"
                returned += entry.mark.startswith("returned-")
                continue
            if not entry.durable_point or not mounted:
                continue
            disk.flush()
            # The next request: both directions of a move, each on its own copy.
            folders = [self.path(f"point-{entry.index}-{next_request}")
                       for next_request in (("finish", "undo") if moves else ("finish",))]
            # Undoing a move is tried on every other distinct state, to keep within CI's time.
            if self.distinct % 2:
                folders = folders[:1]
            for folder in folders:
                os.makedirs(folder)
            state = [returned]
            for name in ("root", "home"):
                image = f"{folders[0]}/{name}.img"
                logwrites.copy_sparse(self.path(f"now-{name}.img"), image)
                problem = clean_after_recovery(image)
                if problem:
                    self.lose(self.losses, entry.index, "any", f"{name} file system not clean: {problem}")
                state.append(digests[name](image))
            self.points += 1
            # A state like one checked before (commits that found nothing new give
            # many) is not checked again.
            if tuple(state) in seen:
                for folder in folders:
                    shutil.rmtree(folder)
                continue
            seen.add(tuple(state))
            for name in ("root", "home"):
                for folder in folders[1:]:
                    logwrites.copy_sparse(f"{folders[0]}/{name}.img", f"{folder}/{name}.img")
            self.distinct += 1
            for folder in folders:
                batch.append({"index": entry.index, "folder": folder, "returned": returned,
                              "next": folder.rsplit("-", 1)[1]})
            if len(batch) >= BATCH:
                self.check(batch, prepared, recorded)
                batch = []
        disk.close()
        if batch:
            self.check(batch, prepared, recorded)

    @staticmethod
    def lose(found, index, next_request, text):
        found.setdefault((index, next_request), []).append(text)

    def check(self, batch, prepared, recorded):
        job = self.job("check", points=batch, original=prepared.get("original"), final=recorded.get("final"))
        result = self.guest.run(self.folder, job)
        for point, outcome in zip(batch, result["points"]):
            spent = outcome["seconds"] + [0.0] * (len(self.seconds) - len(outcome["seconds"]))
            self.seconds = [a + b for a, b in zip(self.seconds, spent)]
            self.states += 1
            for failure in outcome["failures"]:
                found = {"lost": self.losses, "late": self.late, "altered": self.altered}[failure["kind"]]
                self.lose(found, point["index"], point["next"], failure["text"])
            for name in ("root", "home"):
                problem = clean_after_recovery(f"{point['folder']}/{name}.img")
                if problem:
                    self.lose(self.losses, point["index"], point["next"],
                              f"{name} not clean after the next request: {problem}")
            shutil.rmtree(point["folder"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--move-tool", required=True)
    parser.add_argument("--stateful-tool", required=True)
    parser.add_argument("--commit-tracer", required=True)
    parser.add_argument("--jobs", type=int, default=max(2, min(6, os.cpu_count() or 1)))
    parser.add_argument("scenarios", nargs="*", default=list(SCENARIOS))
    options = parser.parse_args()
    if os.geteuid() != 0:
        skip("the guest's disks and kernel modules need root")
    if not os.access(KERNEL, os.X_OK) or not kernel_version():
        skip(f"no user-mode Linux kernel with modules ({KERNEL}, {MODULES})")
    work = os.path.join(os.path.abspath(options.build), "vm")
    os.makedirs(work, exist_ok=True)
    started = time.monotonic()
    # The disks, the guest's memory and the replay points on a tmpfs (the
    # simulated device's /tmp): nothing waits for a real disk.
    scratch = tempfile.mkdtemp(prefix="devmode-powercut-")
    try:
        guest = Guest(guest_root(work), scratch, os.path.abspath(options.build))
        tools = {"move_tool": os.path.abspath(options.move_tool),
                 "stateful_tool": os.path.abspath(options.stateful_tool),
                 "commit_tracer": os.path.abspath(options.commit_tracer)}
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            done = list(pool.map(lambda name: Scenario(name, guest, tools, scratch).run_reporting(),
                                 options.scenarios))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    say(f"{'scenario':<18} {'replay points':>13} {'distinct':>8} {'checked':>7} {'lost':>5} {'late':>5} {'altered':>7}")
    for scenario in done:
        say(f"{scenario.name:<18} {scenario.points:>13} {scenario.distinct:>8} {scenario.states:>7} "
            f"{len(scenario.losses):>5} {len(scenario.late):>5} {len(scenario.altered):>7}")
    failed = False
    for scenario in done:
        # Where a write is known to return before it is durable, that is
        # shown, not failed.
        known = scenario.spec.get("late")
        if known and scenario.late:
            say(f"  {scenario.name}: {len(scenario.late)} states late, known: {known}")
        for kind, found in (("lost", scenario.losses), ("late", scenario.late), ("altered", scenario.altered)):
            failed |= bool(found) and (kind != "late" or not known)
            for (index, next_request), texts in sorted(found.items())[:10]:
                say(f"  {scenario.name} {kind}, cut after log entry {index}, next request {next_request}: "
                    + "; ".join(texts[:3]))
    say(f"all took {time.monotonic() - started:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
