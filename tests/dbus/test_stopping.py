"""How the daemon ends when its system bus goes away or systemd stops it
(SIGTERM): after a running debug tree move has finished and stored its
outcome, with status 75 (EX_TEMPFAIL, which its unit counts as a clean end
that is not restarted on its own) or 0. A daemon started meanwhile ends at
once with 255.

Each test runs the daemon on a bus of its own on the simulated device, so that
killing that bus leaves the device's system bus to the other tests."""

import hashlib
import os
import pathlib
import signal
import subprocess

import dbus
import dbus.bus
import pytest

from conftest import (AUDIT_FILE, INTERFACE, SERVICE, plain, read_settings, reset_debug_trees, wait_until,
                      write_settings)

BUS_SOCKET = pathlib.Path("/run/simdevice/lost-bus-socket")
LIBRARY = pathlib.Path("/usr/lib/debug")
SOURCES = pathlib.Path("/usr/src/debug")
HOME = pathlib.Path("/home/.system")
ENABLED = {"developermode/enabled": True, "internal/initialized": True}
BUS_LOST_STATUS = 75
# 1 GiB at root: the move to /home, another file system, copies it for a while.
BIG_FILES = 64
BIG_FILE_SIZE = 16 * 1024 * 1024


class OwnBus:
    """A dbus-daemon with the device's bus configuration on a socket of its own."""

    def __init__(self):
        BUS_SOCKET.unlink(missing_ok=True)
        self.address = f"unix:path={BUS_SOCKET}"
        # dbus-daemon prints its address once it listens: the socket file
        # alone appears before that, and a connection then is refused.
        self.process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={os.environ['SIMDEVICE_BUS_CONFIG']}", "--nofork", "--nopidfile",
             f"--address={self.address}", "--print-address=1"], stdout=subprocess.PIPE)
        with self.process.stdout:
            listening = self.process.stdout.readline()
        assert listening.strip(), f"the test's own bus ended with {self.process.wait()} before it listened"
        self.connection = dbus.bus.BusConnection(self.address)

    def call(self, method, *arguments):
        proxy = self.connection.get_object(SERVICE, "/", introspect=False)
        return plain(proxy.get_dbus_method(method, INTERFACE)(*arguments, timeout=30))

    def kill(self):
        self.connection.close()
        self.process.kill()
        self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.kill()


def on_two_processors():
    """Keeps the daemon to two processors, as a small device has: the move
    takes a worker per processor, and on a large machine the big tree would
    be moved before the steps that need it under way have run."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])


class DaemonOnBus:
    """The daemon binary, connected to `bus` as its system bus."""

    def __init__(self, bus, log_path, wait=True):
        environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address, ZORVEXLOG_FILE=str(AUDIT_FILE))
        with open(log_path, "ab") as log:
            self.process = subprocess.Popen([os.environ["DEVELOPERMODED"]], env=environment, stdout=log,
                                            stderr=log, preexec_fn=on_two_processors)
        if wait:
            wait_until(lambda: bus.connection.name_has_owner(SERVICE) or self.process.poll() is not None,
                       message="the daemon on the test's bus")
            assert self.process.poll() is None, f"daemon ended with {self.process.returncode}"

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Device:
    """Buses and daemons started by a test; all end with it."""

    def __init__(self, log_path):
        self.log_path = log_path
        self.started = []

    def bus(self):
        self.started.append(OwnBus())
        return self.started[-1]

    def daemon(self, bus, wait=True):
        self.started.append(DaemonOnBus(bus, self.log_path, wait))
        return self.started[-1]

    def stop(self):
        for thing in reversed(self.started):
            thing.stop()


@pytest.fixture
def device(tmp_path):
    write_settings(ENABLED)
    instance = Device(tmp_path / "developermoded.log")
    yield instance
    instance.stop()


def contents(tree):
    """{relative path: checksum} of the files the device reaches at `tree`."""
    found = {}
    for folder, _, files in os.walk(tree):
        for name in files:
            path = pathlib.Path(folder) / name
            if name != ".dummy":
                found[str(path.relative_to(tree))] = hashlib.sha1(path.read_bytes()).hexdigest()
    return found


@pytest.fixture
def big_trees():
    """A large debug tree at root; afterwards the device's empty trees again."""
    block = os.urandom(BIG_FILE_SIZE)
    (LIBRARY / "usr/lib").mkdir(parents=True, exist_ok=True)
    for number in range(BIG_FILES):
        (LIBRARY / f"usr/lib/lib{number}.so.debug").write_bytes(block[number:] + block[:number])
    (SOURCES / "lib").mkdir(parents=True, exist_ok=True)
    (SOURCES / "lib/lib.c").write_text("int lib(void) { return 0; }\n")
    yield {tree: contents(tree) for tree in (LIBRARY, SOURCES)}
    reset_debug_trees()


def lose_the_bus(bus, _daemon):
    bus.kill()


def terminate(_bus, daemon):
    daemon.process.send_signal(signal.SIGTERM)


ENDINGS = [(lose_the_bus, BUS_LOST_STATUS), (terminate, 0)]


@pytest.mark.parametrize("end,status", ENDINGS, ids=["bus lost", "terminated"])
def test_an_idle_daemon_ends_at_once(device, end, status):
    bus = device.bus()
    daemon = device.daemon(bus)
    assert bus.call("IsEnabled") is True

    end(bus, daemon)
    assert daemon.process.wait(10) == status


@pytest.mark.parametrize("end,status", ENDINGS, ids=["bus lost", "terminated"])
def test_a_running_move_finishes_and_is_stored_before_the_daemon_ends(device, big_trees, end, status):
    bus = device.bus()
    daemon = device.daemon(bus)
    assert bus.call("SetHomeDebugEnabled", True, False) is True

    end(bus, daemon)
    # The daemon took the first word: a second one must come after it, not
    # before it on a slow machine (the bus's end reaches the daemon late).
    wait_until(lambda: "waiting for the debug move" in device.log_path.read_text(),
               message="the daemon to wait for its move")
    # The premise: the daemon was told while the trees were still on their way.
    assert not LIBRARY.is_symlink()
    # A second word to stop (systemd's, after the bus went) changes nothing:
    # the first one's status holds, and the wait is logged once.
    terminate(bus, daemon)
    # The next bus starts a daemon while the move goes on: it ends at once.
    next_bus = device.bus()
    assert device.daemon(next_bus, wait=False).process.wait(30) == 255
    assert daemon.process.poll() is None and not LIBRARY.is_symlink()

    assert daemon.process.wait(120) == status
    log = device.log_path.read_text()
    assert log.count("waiting for the debug move") == 1, log
    assert all(os.readlink(tree) == str(HOME / tree.relative_to("/")) for tree in (LIBRARY, SOURCES))
    assert {tree: contents(tree) for tree in (LIBRARY, SOURCES)} == big_trees
    assert read_settings()["developermode/homeDebugEnabled"] == "true"

    # Now the daemon that the next bus starts finds the layout that was stored.
    device.daemon(next_bus)
    assert next_bus.call("IsHomeDebugEnabled") is True
    assert next_bus.call("LastError") == 0
