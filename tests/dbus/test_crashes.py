"""The daemon killed with SIGKILL at random points while it changes things:
its settings file survives whole, it is back on the bus at once, and a debug
tree move finishes the job when asked again. The peers' state and the
daemon's flags may part ways after a crash, but only with the door shut
(the daemon applies nothing at start; test_crash_points shows that the next
request puts each such state right); how often is printed.

DEVMODE_CRASH_SEED repeats a run; the seed is printed either way.
"""

import collections
import configparser
import json
import os
import pathlib
import random
import signal
import subprocess
import time

import pytest
from jeepney import DBusAddress, HeaderFields, new_method_call
from jeepney.io.blocking import open_dbus_connection

from conftest import SERVICE, SETTINGS_FILE, has_owner, read_settings, wait_until, write_settings
from debugtree import LIBRARY, SOURCES, debug_trees, home_of, reset_debug_trees

KILLS = 100
SSH_RULE = "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"
BASE_RULES = ["-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"]
BRIDGE = "pravix-bridge.service"
PRELOAD_FILE = pathlib.Path("/home/defaultuser/.local/share/pravix/permission.local")
PRELOAD_CONTENT = "env LD_PRELOAD=/usr/lib/libpravix-driver-hook.so\n"
LOCK_FILE = SETTINGS_FILE.parent / "vestrand.conf.lock"
DAEMON_OBJECT = DBusAddress("/", bus_name=SERVICE, interface=SERVICE)
LOAD_CLIENT = pathlib.Path(__file__).parent / "load_client.py"

# The changes a scripted sequence draws from: request, settings key.
CHANGES = {
    "SetRemoteConnectionEnabled": "developermode/remoteConnectionEnabled",
    "SetValidationEnabled": "developermode/validationEnabled",
    "SetSilentInstallationEnabled": "developermode/silentInstallationEnabled",
    "SetAutoTestUIEnabled": "developermode/uiAutoTestsEnabled",
    "SetBlocked": "developermode/serviceBlocked",
}
# Written by the USB mode control whenever remote login follows.
USB_KEYS = {"internal/usbDevMode", "internal/usbDevModeConfig"}


def seed_from(variable, capsys, what):
    seed = int(os.environ.get(variable, random.randrange(2**32)))
    with capsys.disabled():
        print(f"\n{what} seed {seed} ({variable}={seed} repeats this run)")
    return seed


def flag(settings, key):
    return settings.get(key) == "true"


def parsed_settings():
    """The settings file as the daemon wrote it; fails on anything malformed."""
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str
    parser.read_string(SETTINGS_FILE.read_text())
    values = {f"{section}/{key}": value for section in parser.sections() for key, value in parser[section].items()}
    assert set(values.values()) <= {"true", "false"}, values
    return values


def send_pipelined(requests):
    """Sends every request at once on a new connection, for the daemon to
    work through one after another; returns the connection."""
    connection = open_dbus_connection(bus="SYSTEM")
    for member, value in requests:
        connection.send(new_method_call(DAEMON_OBJECT, member, "b", (value,)))
    return connection


def finish(connection, count):
    """Waits for the replies to the requests sent on `connection`."""
    while count:
        count -= HeaderFields.reply_serial in connection.receive(timeout=60).header.fields
    connection.close()


class Device:
    """The peers' side of the features, read and put right directly."""

    def __init__(self, mocks):
        self.firewall = mocks.start("firewall", rules=BASE_RULES)
        self.passwords = mocks.start("passwordmanager")
        self.systemd = mocks.start("systemd")
        mocks.start("usbmoded", hidden=["developer_mode"])
        mocks.start("devicelock")

    def state(self):
        rules = [str(rule) for rule in self.firewall.mock_call("Rules")]
        enabled, active = (bool(value) for value in self.systemd.mock_call("GetUnitState", BRIDGE))
        return {"firewall rule": SSH_RULE in rules,
                "remote login": bool(self.passwords.mock_call("RemoteLoginEnabled")),
                "bridge unit": (enabled, active),
                "preload file": PRELOAD_FILE.exists()}

    @staticmethod
    def expected(remote_connection, auto_test):
        return {"firewall rule": remote_connection, "remote login": remote_connection,
                "bridge unit": (auto_test, auto_test), "preload file": auto_test}

    def put_right(self, remote_connection, auto_test):
        self.firewall.mock_call("SetRules", BASE_RULES + ([SSH_RULE] if remote_connection else []))
        self.passwords.object.get_dbus_method("setRemoteLoginEnabled", self.passwords.interface)(remote_connection)
        manager = self.systemd.object
        if auto_test:
            manager.get_dbus_method("EnableUnitFiles", self.systemd.interface)([BRIDGE], False, False)
            manager.get_dbus_method("StartUnit", self.systemd.interface)(BRIDGE, "replace")
            PRELOAD_FILE.parent.mkdir(parents=True, exist_ok=True)
            PRELOAD_FILE.write_text(PRELOAD_CONTENT)
        else:
            manager.get_dbus_method("DisableUnitFiles", self.systemd.interface)([BRIDGE], False)
            manager.get_dbus_method("StopUnit", self.systemd.interface)(BRIDGE, "replace")
            PRELOAD_FILE.unlink(missing_ok=True)


def opens_more(found, expected):
    """Whether a peer's state `found` has something open that `expected` has shut."""
    if isinstance(found, tuple):
        return any(is_open and not should for is_open, should in zip(found, expected))
    return found and not expected


def restart(daemon):
    """Once the bus has seen the killed daemon go, starts it again; returns
    the seconds until the new process owned the name."""
    wait_until(lambda: not has_owner(SERVICE), message="the killed daemon's name released")
    started = time.monotonic()
    daemon.start()
    return time.monotonic() - started


def test_killed_at_random_points_the_daemon_loses_no_setting_and_comes_back(daemon, service, mocks, capsys):
    rng = random.Random(seed_from("DEVMODE_CRASH_SEED", capsys, "crash"))
    device = Device(mocks)
    write_settings({"developermode/enabled": True, "internal/initialized": True})
    daemon.start()

    # How long a whole sequence takes uninterrupted sets the range of kill points.
    sequence = [(member, True) for member in CHANGES if member != "SetBlocked"]
    started = time.monotonic()
    finish(send_pipelined(sequence), len(sequence))
    window = 1.5 * (time.monotonic() - started)
    service.SetBlocked(True)
    service.SetBlocked(False)

    restarts, stale_locks, disagreements = [], 0, collections.Counter()
    for _ in range(KILLS):
        old = parsed_settings()
        members = rng.sample(list(CHANGES), rng.randint(1, len(CHANGES)))
        requests = [(member, not flag(old, CHANGES[member])) for member in members]
        new = {CHANGES[member]: str(value).lower() for member, value in requests}

        connection = send_pipelined(requests)
        time.sleep(rng.uniform(0, window))
        daemon.process.kill()
        daemon.process.wait()
        connection.close()
        stale_locks += LOCK_FILE.exists()
        restarts.append(restart(daemon))

        settings = parsed_settings()
        for key in old.keys() | settings.keys():
            # The USB mode keys follow remote login; the records of changes
            # under way are set and cleared within a request.
            if (key in USB_KEYS and key in settings) or key.startswith("changing/"):
                continue
            allowed = {old.get(key), new.get(key, old.get(key))}
            assert settings.get(key) in allowed, f"{key} is {settings.get(key)!r} after {requests}, was {old.get(key)!r}"

        remote, auto_test = service.IsRemoteConnectionEnabled(), flag(settings, CHANGES["SetAutoTestUIEnabled"])
        found, expected = device.state(), Device.expected(remote, auto_test)
        for peer in found:
            disagreements[peer] += found[peer] != expected[peer]
        disagreements["any"] += found != expected
        # Apart only on the safe side: nothing open that the daemon calls shut.
        assert not [peer for peer in found if opens_more(found[peer], expected[peer])], (found, expected)
        device.put_right(remote, auto_test)

        # A write right after the restart goes through: no lock left by the
        # killed daemon holds it (and the daemon's loop) up for long.
        validation = service.IsValidationEnabled()
        if not flag(settings, CHANGES["SetBlocked"]):
            assert service.SetValidationEnabled(not validation, timeout=10) is True
            assert service.SetValidationEnabled(validation, timeout=10) is True

    with capsys.disabled():
        print(f"crashes: {KILLS} kills; settings file whole and every key old or new each time; "
              f"back on the bus in at most {max(restarts):.2f} s (median {sorted(restarts)[KILLS // 2]:.2f} s); "
              f"{stale_locks} settings lock files left behind, none held a write up")
        print(f"crashes: peers apart from the flags after {disagreements['any']} of {KILLS} restarts, "
              "each time with the door shut: "
              + ", ".join(f"{peer} {disagreements[peer]}" for peer in device.state()))


# ---- The debug trees ----

LARGE_FILES = 6
LARGE_SIZE = 24 << 20
SMALL_FILES = 3000
MOVE_ROUNDS = 5


def make_debug_trees(rng):
    """Trees shaped like a device's: many small files, a few large ones,
    .debug links by build id, source links inside the tree and out of it,
    a dangling link and hidden files."""
    for index in range(SMALL_FILES):
        tree = LIBRARY / "usr/lib" if index % 3 else SOURCES / f"pkg{index % 7}/src"
        path = tree / f"d{index % 40}" / f"file{index}.{'debug' if index % 3 else 'c'}"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(rng.randint(0, 8192)))
        os.chmod(path, rng.choice([0o644, 0o600, 0o755]))
    for index in range(LARGE_FILES):
        (LIBRARY / f"usr/lib/large{index}.debug").write_bytes(rng.randbytes(1024) * (LARGE_SIZE // 1024))
    build_ids = LIBRARY / ".build-id/ab"
    build_ids.mkdir(parents=True)
    for index in range(1, 200, 3):
        (build_ids / f"{index:038x}.debug").symlink_to(f"../../usr/lib/d{index % 40}/file{index}.debug")
    (build_ids / "outside").symlink_to("../../../../bin/true")
    (build_ids / "gone.debug").symlink_to("../../usr/lib/no-such-file.debug")
    (SOURCES / "pkg1/include").mkdir(parents=True)
    (SOURCES / "pkg1/include/x.h").symlink_to("../src/d15/file15.c")
    (LIBRARY / ".hidden").write_text("hidden\n")
    (SOURCES / "pkg1/.hidden-source").write_text("hidden too\n")


def timed_move(service, signals, enabled):
    signals.clear()
    started = time.monotonic()
    assert service.SetHomeDebugEnabled(enabled, False) is True
    signals.wait_for("HomeDebugEnabledChanged", timeout=120)
    return time.monotonic() - started


def start_load(clients=10):
    """Clients that call the daemon until they are told to stop."""
    state = {"IsEnabled": True, "IsRemoteConnectionEnabled": False, "IsValidationEnabled": True,
             "IsSilentInstallationEnabled": False, "IsAutoTestUIEnabled": False}
    return [subprocess.Popen(["/usr/bin/python3", str(LOAD_CLIENT), str(seed), "0", json.dumps(state)],
                             stdout=subprocess.PIPE, text=True) for seed in range(clients)]


def stop_load(load):
    for client in load:
        client.send_signal(signal.SIGTERM)
    return [json.loads(client.communicate(timeout=60)[0]) for client in load]


def test_a_killed_debug_tree_move_under_load_finishes_when_asked_again(daemon, service, signals, capsys):
    rng = random.Random(seed_from("DEVMODE_CRASH_SEED", capsys, "debug tree crash"))
    reset_debug_trees()
    make_debug_trees(rng)
    original = debug_trees()
    write_settings({"developermode/enabled": True, "developermode/validationEnabled": True,
                    "internal/initialized": True})
    daemon.start()
    durations = {True: timed_move(service, signals, True), False: timed_move(service, signals, False)}
    assert debug_trees() == original

    load = start_load()
    kills = []
    for _ in range(MOVE_ROUNDS):
        for to_home in (True, False):
            signals.clear()
            assert service.SetHomeDebugEnabled(to_home, False) is True
            point = rng.uniform(0, durations[to_home])
            time.sleep(point)
            daemon.process.kill()
            daemon.process.wait()
            kills.append(point / durations[to_home])
            restart(daemon)
            if service.IsHomeDebugEnabled() != to_home:
                timed_move(service, signals, to_home)
            assert service.IsHomeDebugEnabled() is to_home
            assert service.LastError() == 0
        assert debug_trees() == original
        assert not home_of(LIBRARY).exists() and not home_of(SOURCES).exists()

    results = stop_load(load)
    assert [result["first wrong"] for result in results if result["wrong"]] == []
    # Calls that met the daemon dead are answered by the bus, never wrongly.
    errors = collections.Counter()
    for result in results:
        errors.update(result["errors"])
    assert set(errors) <= {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NoReply"}
    with capsys.disabled():
        print(f"debug tree crash: {len(kills)} moves of {sum(map(len, original.values()))} entries killed at "
              f"{', '.join(f'{point:.0%}' for point in kills)} of their run, each finished by the next request; "
              f"trees identical to the original; {sum(r['calls'] for r in results)} load calls alongside, "
              f"none answered wrongly ({sum(errors.values())} met the daemon down)")
