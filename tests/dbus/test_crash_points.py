"""The daemon killed with SIGKILL at its N-th system call after a change
request arrives, for every N until the request is complete, and started
again by the bus as on a device. After each kill:

- safe side: no door stands open that the stored flags say is shut (the
  firewall rule for port 22, remote login and the developer USB mode, the
  bridge unit and the preload file, remote access of a blocked service), and
  none that the restarted daemon reports as shut;
- nothing lost: the settings file parses and holds the old or the new value
  of every flag (the records of changes under way are booleans too);
- healed by one request: the next request, for the old or the new value,
  brings the peers and the flags together and answers truthfully.

Calls are counted from the moment the idle daemon is attached
(tests/support/syscallkiller.cpp), so the first ones are the bus thread
taking the message in. Every call that can change something outside the
process (writes, messages sent, names, syncs, new processes) is a crash
point; of the other calls a seeded sample is, or every one with
DEVMODE_CRASH_POINTS=all. A kill lands at the entry of its call, which then
never runs. Each run draws its own seed for the sample and prints it;
DEVMODE_CRASH_SEED=N repeats that sample. DEVMODE_CRASH_HEAL=both asks both
values after every crash (as the full run does); DEVMODE_CRASH_SHOW=1 prints
the calls and each point.

The preload file, where it stands, holds its one line whole; the debug
trees keep every entry with its owner, mode, attributes, data and the names
a file shares.
"""

import dataclasses
import os
import pathlib
import random
import shutil
import signal
import subprocess
import time

import dbus
import pytest

from conftest import (FOR_ALL_USERS, INTERFACE, SERVICE, SETTINGS_FILE, has_owner, process_events,
                      system_bus, wait_until, write_settings)
from debugtree import LIBRARY, SOURCES, at_home, at_root, debug_trees, reset_debug_trees, tree_changes
from peers import BASE_RULES, SSH_RULE, peer_call, rules, usb_modes

KILLER = os.environ["DEVMODE_SYSCALL_KILLER"]
DAEMON = os.environ["DEVELOPERMODED"]
EXHAUSTIVE = os.environ.get("DEVMODE_CRASH_POINTS") == "all"
# After each crash, one request for each value (the crash repeated between
# them); without it, the values take turns from point to point.
BOTH = EXHAUSTIVE or os.environ.get("DEVMODE_CRASH_HEAL") == "both"
# Calls outside the changing ones that a run without DEVMODE_CRASH_POINTS=all
# kills at, per request.
SAMPLE = 8
# The sample's seed: a new one each run, so that other calls are covered
# over time, or the one a run printed, to repeat it.
SEED = int(os.environ.get("DEVMODE_CRASH_SEED") or random.SystemRandom().randrange(10**6))
ACTIVATION = pathlib.Path("/run/simdevice/services/zorvex.developermode.service")
DAEMON_LOG = FOR_ALL_USERS / "crash-points-daemon.log"
BRIDGE = "pravix-bridge.service"
PRELOAD_HOME = pathlib.Path("/home/defaultuser")
PRELOAD_FILE = PRELOAD_HOME / ".local/share/pravix/permission.local"
PRELOAD_CONTENT = "env LD_PRELOAD=/usr/lib/libpravix-driver-hook.so\n"
KEY_FOLDER = pathlib.Path("/usr/share/package-signatures/developer-mode")
KEY_DATABASE = pathlib.Path("/var/lib/package-signatures")
REMOTE_PACKAGE = "developer-mode-remote;1.2;noarch;devel"
TREE_TIME = 1_700_000_000 * 10**9
LOCKED, UNLOCKED = 1, 0

FLAGS = {
    "SetEnabled": "developermode/enabled",
    "SetRemoteConnectionEnabled": "developermode/remoteConnectionEnabled",
    "SetValidationEnabled": "developermode/validationEnabled",
    "SetSilentInstallationEnabled": "developermode/silentInstallationEnabled",
    "SetAutoTestUIEnabled": "developermode/uiAutoTestsEnabled",
    "SetHomeDebugEnabled": "developermode/homeDebugEnabled",
    "SetBlocked": "developermode/serviceBlocked",
}
GETTERS = {
    "SetEnabled": "IsEnabled",
    "SetRemoteConnectionEnabled": "IsRemoteConnectionEnabled",
    "SetValidationEnabled": "IsValidationEnabled",
    "SetSilentInstallationEnabled": "IsSilentInstallationEnabled",
    "SetAutoTestUIEnabled": "IsAutoTestUIEnabled",
    "SetHomeDebugEnabled": "IsHomeDebugEnabled",
}
# The signal that ends a request whose work outlasts its reply.
COMPLETION = {"SetEnabled": "EnabledChanged", "SetHomeDebugEnabled": "HomeDebugEnabledChanged"}
REMOTE, AUTO_TEST, BLOCKED = FLAGS["SetRemoteConnectionEnabled"], FLAGS["SetAutoTestUIEnabled"], FLAGS["SetBlocked"]


@dataclasses.dataclass
class Request:
    member: str
    value: bool
    flags: dict
    locked: bool = False  # an unblock that waits for the device to be unlocked

    @property
    def name(self):
        return f"{self.member}({str(self.value).lower()}){' locked' if self.locked else ''}"

    def arguments(self, value):
        return (value, False) if self.member == "SetHomeDebugEnabled" else (value,)


def on(*keys):
    return {"developermode/enabled": True, "internal/initialized": True, **{key: True for key in keys}}


REQUESTS = [
    Request("SetEnabled", True, {"internal/initialized": True}),
    Request("SetEnabled", False, on()),
    Request("SetRemoteConnectionEnabled", True, on()),
    Request("SetRemoteConnectionEnabled", False, on(REMOTE)),
    Request("SetValidationEnabled", True, on()),
    Request("SetValidationEnabled", False, on(FLAGS["SetValidationEnabled"])),
    Request("SetSilentInstallationEnabled", True, on()),
    Request("SetSilentInstallationEnabled", False, on(FLAGS["SetSilentInstallationEnabled"])),
    Request("SetAutoTestUIEnabled", True, on()),
    Request("SetAutoTestUIEnabled", False, on(AUTO_TEST)),
    Request("SetHomeDebugEnabled", True, on()),
    Request("SetHomeDebugEnabled", False, on(FLAGS["SetHomeDebugEnabled"])),
    Request("SetBlocked", True, on(REMOTE, AUTO_TEST)),
    Request("SetBlocked", False, on(REMOTE, AUTO_TEST, BLOCKED)),
    Request("SetBlocked", False, on(REMOTE, AUTO_TEST, BLOCKED), locked=True),
]


def flag(settings, key):
    return settings.get(key) == "true"


def parsed_settings():
    """The settings file; fails on anything that is not a section of
    key=true/false lines."""
    values, section = {}, None
    for line in SETTINGS_FILE.read_text().splitlines():
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        key, separator, value = line.partition("=")
        assert section and separator and value in ("true", "false"), f"malformed line {line!r}"
        name = key if section == "General" else f"{section}/{key}"
        assert name not in values, f"{name} twice"
        values[name] = value
    return values


# ---- The device ----

def lay_out_debug_trees():
    reset_debug_trees()
    (LIBRARY / "usr/bin").mkdir(parents=True)
    tool = LIBRARY / "usr/bin/tool.debug"
    tool.write_bytes(random.Random(1).randbytes(48 * 1024))
    os.chown(tool, 1000, 1001)
    os.chmod(tool, 0o640)
    os.setxattr(tool, "trusted.build", b"7")
    os.link(tool, LIBRARY / "usr/bin/tool-again.debug")
    (LIBRARY / ".build-id/ab").mkdir(parents=True)
    os.symlink("../../usr/bin/tool.debug", LIBRARY / ".build-id/ab/cdef.debug")
    (SOURCES / "tool").mkdir(parents=True)
    os.chmod(SOURCES / "tool", 0o750)
    (SOURCES / "tool/tool.c").write_text("int tool(void) { return 0; }\n")
    os.symlink("tool.c", SOURCES / "tool/main.c")
    # The same times each time the trees are laid out, access times ahead of
    # the rest, so that the move reading the files leaves them.
    for folder, _, files in (*os.walk(LIBRARY), *os.walk(SOURCES)):
        for name in files:
            os.utime(os.path.join(folder, name), ns=(TREE_TIME + 3600 * 10**9, TREE_TIME), follow_symlinks=False)


class Device:
    """The peers of the features, read and set straight."""

    def __init__(self, mocks):
        self.firewall = mocks.start("firewall", rules=BASE_RULES)
        self.passwords = mocks.start("passwordmanager")
        self.systemd = mocks.start("systemd")
        self.usb = mocks.start("usbmoded", hidden=["developer_mode"])
        self.lock = mocks.start("devicelock", state=UNLOCKED)
        self.packagekit = mocks.start("packagekit", Resolve=[{"packages": [[2, REMOTE_PACKAGE, "Remote"]]}])
        mocks.start("ssu")

    def doors(self):
        """What stands open: remote access and the UI test bridge."""
        enabled, active = (bool(value) for value in self.systemd.mock_call("GetUnitState", BRIDGE))
        return {"firewall rule": SSH_RULE in rules(self.firewall),
                "remote login": bool(self.passwords.mock_call("RemoteLoginEnabled")),
                "developer USB mode": "developer_mode" not in usb_modes(self.usb)[2],
                "bridge unit enabled": enabled, "bridge unit active": active,
                "preload file": PRELOAD_FILE.exists()}

    @staticmethod
    def preload_damage():
        """The preload file, where it stands, not holding its one line whole."""
        try:
            content = PRELOAD_FILE.read_bytes()
        except FileNotFoundError:
            return []
        return [] if content == PRELOAD_CONTENT.encode() else [f"preload file holds {content!r}"]

    def set_doors(self, remote, auto_test):
        self.firewall.mock_call("SetRules", BASE_RULES + ([SSH_RULE] if remote else []))
        peer_call(self.passwords, "setRemoteLoginEnabled", remote)
        peer_call(self.usb, "unhide_mode" if remote else "hide_mode", "developer_mode")
        # The user's folders of the preload file, as the daemon makes them
        # when it first writes the file: every request starts from the same.
        shutil.rmtree(PRELOAD_HOME / ".local", ignore_errors=True)
        if auto_test:
            peer_call(self.systemd, "EnableUnitFiles", [BRIDGE], False, False)
            peer_call(self.systemd, "StartUnit", BRIDGE, "replace")
            PRELOAD_FILE.parent.mkdir(parents=True)
            PRELOAD_FILE.write_text(PRELOAD_CONTENT)
            for folder in (PRELOAD_FILE.parent, *PRELOAD_FILE.parent.parents):
                if folder == PRELOAD_HOME:
                    break
                shutil.chown(folder, "defaultuser", "defaultuser")
        else:
            peer_call(self.systemd, "DisableUnitFiles", [BRIDGE], False)
            peer_call(self.systemd, "StopUnit", BRIDGE, "replace")

    def set_locked(self, locked):
        self.lock.mock_call("SetState", LOCKED if locked else UNLOCKED)


REMOTE_DOORS = ("firewall rule", "remote login", "developer USB mode")
AUTO_TEST_DOORS = ("bridge unit enabled", "bridge unit active", "preload file")


def lay_out(device, request):
    """The device as it stands before the request: flags stored, peers as
    the flags say, no daemon running."""
    stop_daemon()
    (SETTINGS_FILE.parent / "vestrand.conf.lock").unlink(missing_ok=True)
    if request.member == "SetHomeDebugEnabled":
        lay_out_debug_trees()
        if request.flags.get(FLAGS["SetHomeDebugEnabled"]):
            move_trees_home()
    write_settings(request.flags)
    remote = request.flags.get(REMOTE, False) and not request.flags.get(BLOCKED, False)
    device.set_doors(remote, request.flags.get(AUTO_TEST, False))
    device.set_locked(request.locked)
    shutil.rmtree(KEY_DATABASE, ignore_errors=True)


# ---- The daemon, started by the bus ----

def bus_daemon():
    return dbus.Interface(system_bus().get_object("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  introspect=False), "org.freedesktop.DBus")


def install_activation():
    """The daemon's bus activation file, with the daemon's output kept aside."""
    FOR_ALL_USERS.mkdir(mode=0o755, exist_ok=True)
    ACTIVATION.write_text(f"[D-BUS Service]\nName={SERVICE}\n"
                          f"Exec=/bin/sh -c 'exec {DAEMON} 2>>{DAEMON_LOG}'\nUser=root\n")
    bus_daemon().ReloadConfig()


def daemon_pid():
    return int(bus_daemon().GetConnectionUnixProcessID(SERVICE))


def daemon_state(pid):
    try:
        return next(line for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines()
                    if line.startswith("State:"))
    except (OSError, StopIteration):
        return "gone"


def stop_daemon():
    if has_owner(SERVICE):
        try:
            os.kill(daemon_pid(), signal.SIGTERM)
        except (ProcessLookupError, dbus.exceptions.DBusException):
            pass
        wait_until(lambda: not has_owner(SERVICE), message="the daemon's name released")


def call(member, *arguments, timeout=60):
    proxy = system_bus().get_object(SERVICE, "/", introspect=False)
    return proxy.get_dbus_method(member, INTERFACE)(*arguments, timeout=timeout)


def answer(member, *arguments):
    """("value", value) or ("error", message) of a call to the daemon; a
    reply without a value (SetBlocked) counts as true."""
    try:
        value = call(member, *arguments)
        return ("value", True if value is None else bool(value))
    except dbus.exceptions.DBusException as error:
        return ("error", error.get_dbus_message())


class Signals:
    def __init__(self):
        self.received = []
        self.match = system_bus().add_signal_receiver(
            lambda *arguments, member=None: self.received.append((member, *[bool(a) for a in arguments])),
            dbus_interface=INTERFACE, path="/", member_keyword="member")

    def seen(self, member, value=None):
        return any(entry[0] == member and (value is None or entry[1] == value) for entry in self.received)


def move_trees_home():
    """Home debug on, through the daemon, before the daemon is let go."""
    write_settings(on())
    signals = Signals()
    assert bool(call("SetHomeDebugEnabled", True, False))
    wait_until(lambda: signals.seen("HomeDebugEnabledChanged"), timeout=60, message="the move home")
    signals.match.remove()
    assert at_home()
    stop_daemon()


# ---- One request, traced ----

def run_request(device, request, mode="all", point=0):
    """Starts the idle daemon through the bus, attaches the killer and sends
    the request; once the request is complete or the daemon dead, returns the
    killer's last line: "killed <call>", "survived ..." or "counted ..."."""
    call("IsEnabled")
    pid = daemon_pid()
    # Bound to this daemon's connection: a call after it died starts no other.
    proxy = system_bus().get_object(SERVICE, "/", introspect=False)
    time.sleep(0.05)  # the bus thread settles after answering
    killer = subprocess.Popen([KILLER, str(pid), mode, str(point)], stdout=subprocess.PIPE, text=True)
    assert killer.stdout.readline().strip() == "attached"
    signals = Signals()
    replies = []
    proxy.get_dbus_method(request.member, INTERFACE)(
        *request.arguments(request.value), timeout=60,
        reply_handler=lambda *values: replies.append(("value", bool(values[0]) if values else True)),
        error_handler=lambda error: replies.append(("error", error.get_dbus_message())))

    def complete():
        if killer.poll() is not None:
            return True
        if not replies:
            return False
        if request.locked:
            return signals.seen("RemoteConnectionEnabledChanged", True)
        completion = COMPLETION.get(request.member)
        return replies[0][0] == "error" or completion is None or signals.seen(completion)

    unlocked = False
    deadline = time.monotonic() + 60
    while not complete():
        assert time.monotonic() < deadline, f"{request.name} did not complete"
        process_events(0.002)
        if request.locked and replies and not unlocked:
            device.set_locked(False)
            unlocked = True
    if killer.poll() is None:
        process_events(0.1)  # what the daemon does right after, counted too
        killer.send_signal(signal.SIGTERM)
    outcome = killer.communicate(timeout=30)[0].strip()
    signals.match.remove()
    if outcome.startswith("killed"):
        wait_until(lambda: not has_owner(SERVICE), timeout=30,
                   message=f"the name released by the daemon killed at {mode} {point} ({outcome}, "
                           f"{daemon_state(pid)})")
    return outcome


# ---- The checks ----

def unsafe_doors(device, settings):
    """Doors open that the stored flags or the restarted daemon call shut."""
    doors = device.doors()
    blocked = flag(settings, BLOCKED)
    remote_reported = answer("IsRemoteConnectionEnabled") == ("value", True)
    auto_test_reported = answer("IsAutoTestUIEnabled") == ("value", True)
    unsafe = []
    for door in REMOTE_DOORS:
        if doors[door] and (not flag(settings, REMOTE) or blocked or not remote_reported):
            unsafe.append(door)
    for door in AUTO_TEST_DOORS:
        if doors[door] and (not flag(settings, AUTO_TEST) or (not blocked and not auto_test_reported)):
            unsafe.append(door)
    if blocked and (answer("IsValidationEnabled") != ("value", True) or remote_reported):
        unsafe.append("service answers unblocked")
    return unsafe


def lost_values(settings, before, after):
    """Flags holding neither the value before the request nor the one after it."""
    return [f"{key}={settings.get(key)}" for key in before.keys() | after.keys() | settings.keys()
            if settings.get(key) not in (before.get(key), after.get(key))
            and not key.startswith("changing/")]


def unhealed(device, request, value, trees):
    """What is wrong after one request for `value`: peers apart from the
    flags, an answer that is not the truth, or a debug tree entry not as it
    was (a file that no longer shares every name it had included)."""
    signals = Signals()
    reply = answer(request.member, *request.arguments(value))
    answered = time.monotonic()
    wrong = []
    completion = COMPLETION.get(request.member)

    def settled():
        # A request for the value in place is answered without a signal.
        if signals.seen(completion):
            return True
        if time.monotonic() - answered < 0.5:
            return False
        if request.member == "SetEnabled":
            return flag(parsed_settings(), FLAGS["SetEnabled"]) or not value
        return at_home() if value else at_root()

    if reply == ("value", True) and completion:
        try:
            wait_until(settled, timeout=60, message=completion)
        except AssertionError:
            wrong.append(f"no {completion}")
    signals.match.remove()
    settings = parsed_settings()
    doors = device.doors()
    remote = flag(settings, REMOTE) and not flag(settings, BLOCKED)
    auto_test = flag(settings, AUTO_TEST)
    wrong += [f"{door} {doors[door]}" for door in REMOTE_DOORS if doors[door] != remote]
    wrong += [f"{door} {doors[door]}" for door in AUTO_TEST_DOORS if doors[door] != auto_test]
    wrong += [key for key in settings if key.startswith("changing/") and settings[key] == "true"]
    wrong += device.preload_damage()
    stored = flag(settings, FLAGS[request.member])
    if request.member == "SetEnabled":
        # Enabling is one-way: a refusal of either value is the truth once it is on.
        truthful = (reply == ("value", True) and stored == value) or (
            stored and reply == ("error", "Once enabled developer mode can not be disabled"))
        if not value and not stored:
            truthful = reply == ("value", True)
    else:
        truthful = reply == ("value", True) and stored == value
    if not truthful:
        wrong.append(f"answer {reply} with the flag stored {stored}")
    getter = GETTERS.get(request.member)
    if getter and answer(getter) != ("value", stored and not flag(settings, BLOCKED)):
        wrong.append(f"{getter} {answer(getter)} with the flag stored {stored}")
    if request.member == "SetHomeDebugEnabled":
        if not (at_home() if stored else at_root()):
            wrong.append("debug trees not where the flag says")
        wrong += [f"debug tree entry {change}" for change in tree_changes(debug_trees(), trees)]
    return wrong


@pytest.fixture
def device(mocks):
    install_activation()
    KEY_FOLDER.mkdir(parents=True, exist_ok=True)
    (KEY_FOLDER / "devel.key").write_text("developer mode signing key\n")
    lay_out_debug_trees()
    yield Device(mocks)
    stop_daemon()
    ACTIVATION.unlink()


def heal_values(request, index):
    """The values asked for after the crash at the index-th point: both in
    turn (the crash repeated for the second), or the old and new ones in
    turn from point to point."""
    if BOTH:
        return [not request.value, request.value]
    return [request.value if index % 2 else not request.value]


def crash_points(counted, rng):
    """(mode, N) of the points to kill at: every changing call, and every
    other call or a sample of them."""
    calls = counted.split()[3:]
    changing = sum(name.endswith("*") for name in calls)
    others = [index + 1 for index, name in enumerate(calls) if not name.endswith("*")]
    if not EXHAUSTIVE:
        others = sorted(rng.sample(others, min(SAMPLE, len(others))))
    return [("changes", n) for n in range(1, changing + 1)] + [("all", n) for n in others], len(calls)


@pytest.mark.parametrize("request_", REQUESTS, ids=[request.name for request in REQUESTS])
def test_every_crash_point_is_safe_and_healed_by_one_request(device, request_, capsys):
    request = request_
    rng = random.Random(f"{SEED} {request.name}")
    trees = debug_trees()

    lay_out(device, request)
    before = parsed_settings()
    counted = run_request(device, request)
    assert counted.startswith("counted"), counted
    after = parsed_settings()
    points, total = crash_points(counted, rng)
    show = os.environ.get("DEVMODE_CRASH_SHOW")
    if show:
        print(counted)

    # Per crash point: what was wrong; a point counts once however much was.
    unsafe, lost, not_healed, survived = {}, {}, {}, 0
    for index, (mode, point) in enumerate(points):
        # One crash for each value that the next request asks for.
        for turn, value in enumerate(heal_values(request, index)):
            lay_out(device, request)
            outcome = run_request(device, request, mode, point)
            if show:
                print(mode, point, outcome, flush=True)
            if not outcome.startswith("killed"):
                survived += turn == 0
                break
            where = f"{mode} {point} ({outcome.split()[1]})"
            if turn == 0:
                settings = parsed_settings()
                lost[where] = lost_values(settings, before, after) + device.preload_damage()
                unsafe[where] = unsafe_doors(device, settings)
            device.set_locked(False)
            found = unhealed(device, request, value, trees)
            not_healed[where] = not_healed.get(where, []) + [f"then {value}: {wrong}" for wrong in found]

    failures = {kind: {where: what for where, what in found.items() if what}
                for kind, found in (("unsafe", unsafe), ("not healed", not_healed), ("lost", lost))}
    tried = len(points) - survived
    with capsys.disabled():
        print(f"\ncrash points: {request.name}: {total} calls, {tried} crash points "
              f"({'every call' if EXHAUSTIVE else f'every change, {SAMPLE} other calls sampled, DEVMODE_CRASH_SEED={SEED}'}; "
              f"{survived} more came after the end), healed by {'both values' if BOTH else 'either value in turn'}: "
              + ", ".join(f"{kind} {len(found)}" for kind, found in failures.items()))
        for kind, found in failures.items():
            for where, what in list(found.items())[:20]:
                print(f"  {kind}: {where}: {'; '.join(what)}")
        if any(failures.values()) and DAEMON_LOG.exists():
            print("the daemon's last lines:\n" + "\n".join(DAEMON_LOG.read_text().splitlines()[-30:]))
    assert failures == {"unsafe": {}, "not healed": {}, "lost": {}}
