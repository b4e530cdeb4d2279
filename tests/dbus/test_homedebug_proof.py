"""What a debug tree move keeps, and in which order it makes it durable, on
the simulated device: "/" (an overlay) and "/home" (a tmpfs) are file
systems of their own, so both moves copy.

- A table of entries goes home and back and matches, at each end, a `cp -a`
  of it to the same file system, by a manifest of every field `cp -a` keeps.
- The room check when moving back counts the blocks a copy takes, each
  hard-linked file once.
- The daemon's file system calls, recorded with strace during moves both
  ways, give a copy its final name only after a sync covers its data, and
  remove a source only after a sync covers the new names (durableorder;
  test_order_checker tries the checker on traces that break the order)."""

import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from conftest import wait_until, write_settings
from debugtree import GiB, KiB, MiB, differences, lay_out, manifest
import durableorder

LIBRARY = "/usr/lib/debug"
SOURCES = "/usr/src/debug"
HOME = "/home/.system"
FILLER = "/var/tmp/filler"
RESERVE = 314572800


def copy_by_hand(tree, where):
    shutil.rmtree(where, ignore_errors=True)
    subprocess.run(["cp", "-a", tree, where], check=True)
    return where


def clean_up():
    for tree in (LIBRARY, SOURCES):
        if os.path.islink(tree):
            os.unlink(tree)
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
    for path in (HOME, "/home/reference", "/var/tmp/reference"):
        shutil.rmtree(path, ignore_errors=True)
    if os.path.exists(FILLER):
        os.unlink(FILLER)


@pytest.fixture
def developer_mode(daemon):
    write_settings({"developermode/enabled": True, "internal/initialized": True})
    daemon.start()
    yield daemon
    daemon.stop()
    clean_up()


def request_move(service, signals, to_home):
    """The home-debug state and the error code once the move has ended."""
    signals.clear()
    assert service.SetHomeDebugEnabled(to_home, False) is True
    signals.wait_for("HomeDebugEnabledChanged", timeout=120)
    return signals.of("HomeDebugEnabledChanged", settle=0)[0], service.LastError()


def move(service, signals, to_home):
    assert request_move(service, signals, to_home) == (to_home, 0)


def test_a_table_of_entries_goes_home_and_back_as_cp_a_copies_it(developer_mode, service, signals):
    lay_out(LIBRARY)
    original = manifest(LIBRARY)
    at_home = manifest(copy_by_hand(LIBRARY, "/home/reference"))
    at_root = manifest(copy_by_hand(LIBRARY, "/var/tmp/reference"))
    # The reference keeps what the table made (and the manifest sees it).
    assert original["linked/first.debug".encode()]["names"] == [b"linked/first.debug", b"linked/second.debug",
                                                                b"owners/third.debug"]
    assert differences(at_root, original) == []

    move(service, signals, True)
    assert differences(manifest(HOME + LIBRARY), at_home) == []
    move(service, signals, False)
    assert differences(manifest(LIBRARY), at_root) == []


def fill_root(room):
    """Leaves `room` bytes on "/" besides what moving back keeps free."""
    free = os.statvfs("/")
    with open(FILLER, "wb") as filler:
        os.posix_fallocate(filler.fileno(), 0, free.f_bavail * free.f_frsize - RESERVE - room)


def hard_pair(tree):
    (tree / "a.debug").write_bytes(os.urandom(64 * MiB))
    os.link(tree / "a.debug", tree / "b.debug")


def separate_pair(tree):
    for name in ("a.debug", "b.debug"):
        (tree / name).write_bytes(os.urandom(64 * MiB))


def sparse(tree):
    with open(tree / "a.debug", "wb") as file:
        file.truncate(3 * GiB)
        file.write(os.urandom(4 * KiB))


# With 96 MiB of room: 64 MiB of data fits, 128 MiB does not.
@pytest.mark.parametrize("make,fits", [
    (hard_pair, True),
    (sparse, True),
    (separate_pair, False),
], ids=["a hard-linked pair counts once", "a sparse file counts its data",
        "two files count twice"])
def test_the_room_check_counts_blocks_and_each_file_once(developer_mode, service, signals, make, fits):
    make(pathlib.Path(LIBRARY))
    expected = manifest(LIBRARY)
    move(service, signals, True)
    fill_root(96 * MiB)

    assert request_move(service, signals, False) == ((False, 0) if fits else (True, 9))
    tree = LIBRARY if fits else HOME + LIBRARY
    assert {name: entry["names"] for name, entry in manifest(tree).items()} == \
        {name: entry["names"] for name, entry in expected.items()}


class Trace:
    """strace attached to every thread of a running process."""

    def __init__(self, pid, path):
        self.path = path
        self.process = subprocess.Popen(
            ["strace", "-f", "-qq", "-y", "-s", "4096", "-e", "trace=" + durableorder.TRACED,
             "-o", str(path), "-p", str(pid)], stderr=subprocess.DEVNULL)
        wait_until(lambda: all(self.traced(pid, task) for task in os.listdir(f"/proc/{pid}/task")),
                   message="strace attached")

    @staticmethod
    def traced(pid, task):
        status = pathlib.Path(f"/proc/{pid}/task/{task}/status").read_text()
        return "TracerPid:\t0\n" not in status

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(30)
        return pathlib.Path(self.path).read_text(errors="surrogateescape").splitlines()


def test_moves_both_ways_make_copies_durable_before_naming_them_and_removing_sources(
        developer_mode, service, signals, tmp_path):
    lay_out(LIBRARY)
    lay_out(SOURCES)
    for to_home in (True, False):
        trace = Trace(developer_mode.pid, tmp_path / f"trace-{'home' if to_home else 'back'}")
        move(service, signals, to_home)
        time.sleep(0.2)
        log = trace.stop()
        trees = [(tree, HOME + tree) if to_home else (HOME + tree, tree) for tree in (LIBRARY, SOURCES)]
        checker = durableorder.check(log, durableorder.mount_points(), trees)
        direction = "to home" if to_home else "back"
        # The trace saw the move: copies renamed into place, sources removed.
        assert checker.renamed_copies > 0 and checker.source_removals > 0, (direction, len(log))
        assert checker.violations == [], (direction, checker.violations[:10])
