"""devmodectl against the daemon on the simulated device: what it prints, what
it changes and how it ends, for every command."""

import contextlib
import json
import os
import pathlib
import pty
import shutil
import signal
import subprocess
import time

import dbus
import pytest

from conftest import (SERVICE, USERS, call_as, for_all_users, has_owner, reset_debug_trees, wait_until,
                      write_settings)

DEVMODECTL = str(pathlib.Path(os.environ["DEVMODE_BUILD_DIR"]) / "tools/devmodectl/devmodectl")
ENABLED = {"developermode/enabled": True, "internal/initialized": True}
ACCESS_DENIED = "Access denied"
# What devmodectl adds to the service's message.
NEXT_STEP = {
    2: "the service is blocked; `devmodectl unblock`",
    3: "`devmodectl enable` first",
    4: "changes are made only by user root or marlune-mdm, or by group privileged",
    9: "`devmodectl home-debug off --force` deletes them instead",
}
LOGGED = "the service logs the reason (journalctl -u developermoded)"


def explained(code, message):
    """The service's message as devmodectl shows it, with the next step."""
    step = NEXT_STEP.get(code, LOGGED if code > 4 else None)
    return f"{message}: {step}" if step else message


def devmodectl(*arguments, user=None, timeout=120):
    command = ["setpriv", *USERS[user], "--", str(for_all_users(DEVMODECTL))] if user else [DEVMODECTL]
    return subprocess.run([*command, *arguments], capture_output=True, text=True, timeout=timeout)


def succeeds(*arguments, **options):
    """Runs devmodectl, expects exit status 0, returns its stdout."""
    result = devmodectl(*arguments, **options)
    assert result.returncode == 0, result.stderr
    return result.stdout


def fails_with(message, *arguments, **options):
    """Runs devmodectl, expects exit status 1 and `message` as the last line on
    stderr, after progress lines if it waited."""
    result = devmodectl(*arguments, **options)
    assert (result.returncode, result.stdout) == (1, ""), result.stderr
    *progress, last = result.stderr.splitlines()
    assert last == f"devmodectl: {message}"
    assert all(line.startswith(("Waiting for ", "Still waiting for ")) for line in progress), progress


def status(as_json=True):
    return json.loads(succeeds("status", "--json")) if as_json else succeeds("status")


def state_of(key):
    return status()[key]


@pytest.mark.parametrize("arguments,complaint", [
    (["frobnicate"], "unknown command 'frobnicate'"),
    (["remote", "maybe"], "remote takes on or off, not 'maybe'"),
    (["validation", "on", "off"], "validation takes on or off"),
    (["enable", "on"], "enable takes no arguments"),
    (["block", "now"], "block takes no arguments"),
    (["validation", "on", "--json"], "--json goes with status or a feature's command alone"),
    (["enable", "--json=pretty"], "--json goes with status or a feature's command alone"),
    (["status", "--json=long"], "--json takes pretty, short or off, not 'long'"),
    (["remote", "on", "--force"], "--force goes with home-debug only"),
    (["home-debug", "--force"], "--force goes with home-debug on or off only"),
    (["--timeout", "soon", "enable"], "--timeout needs a number of seconds from 1 to 2147483"),
    (["--timeout", "0", "enable"], "--timeout needs a number of seconds from 1 to 2147483"),
    (["--timeout", "9999999", "enable"], "--timeout needs a number of seconds from 1 to 2147483"),
    (["--bogus", "status"], "Unknown option 'bogus'."),
    (["--help-all"], "Unknown option 'help-all'."),
    (["--force"], "--force goes with home-debug only"),
])
def test_usage_errors_end_with_status_1_and_a_hint(arguments, complaint):
    result = devmodectl(*arguments)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"devmodectl: {complaint}\nTry 'devmodectl --help'.\n"


def test_help_names_every_command():
    text = succeeds("--help")
    for command in ("status", "--json", "enable", "remote on|off", "validation on|off", "silent-install on|off",
                    "autotest on|off", "home-debug on|off [--force]", "block", "unblock", "-V, --version"):
        assert command in text
    assert "help-all" not in text


@pytest.mark.parametrize("option", ["--version", "-V"])
def test_version_names_the_program_and_its_version(option):
    version = pathlib.Path(os.environ["DEVMODE_SOURCE_DIR"], "CMakeLists.txt").read_text()
    version = version.split("project(developermode VERSION ", 1)[1].split()[0]
    assert succeeds(option) == f"devmodectl {version}\n"


@pytest.mark.parametrize("options", [[], ["--json"], ["--json=pretty"]])
def test_without_a_command_it_shows_the_status(daemon, options):
    daemon.start()
    assert succeeds(*options) == succeeds("status", *options)


def test_fails_when_the_service_cannot_be_reached_and_says_where_to_look():
    result = devmodectl("status")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("devmodectl: the developer mode service (zorvex.developermode) did not answer: ")
    assert result.stderr.endswith(
        "; `systemctl status developermoded` and `journalctl -u developermoded` tell why\n")


# Owns the service's name and ends without a reply at the first call, as a
# daemon does that fails while it starts.
ENDS_AT_THE_FIRST_CALL = r"""
import os
import dbus
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()


def end(_bus, message):
    if message.get_type() == 1:  # a method call
        os._exit(0)


bus.add_message_filter(end)
bus.request_name("zorvex.developermode")
print("ready", flush=True)
GLib.MainLoop().run()
"""


def test_a_service_that_ends_without_a_reply_is_reported_with_where_to_look():
    service = subprocess.Popen(["/usr/bin/python3", "-c", ENDS_AT_THE_FIRST_CALL], stdout=subprocess.PIPE, text=True)
    assert service.stdout.readline() == "ready\n"
    result = devmodectl("status", timeout=60)
    assert service.wait(30) == 0
    assert (result.returncode, result.stdout) == (1, ""), result.stderr
    assert result.stderr == (
        "devmodectl: the developer mode service (zorvex.developermode) did not answer: Message recipient "
        "disconnected from message bus without replying; `systemctl status developermoded` and "
        "`journalctl -u developermoded` tell why\n")


@pytest.mark.parametrize("arguments,shown", [
    (["remote"], "off\n"),
    (["validation"], "on\n"),
    (["validation", "--json=off"], "on\n"),
    (["validation", "--json"], '{"validation":true}\n'),
    (["home-debug", "--json=short"], '{"homeDebug":false}\n'),
    (["autotest", "--json=pretty"], '{\n    "autoTestUi": false\n}\n'),
])
def test_a_feature_without_on_or_off_prints_its_state(daemon, arguments, shown):
    write_settings(ENABLED | {"developermode/validationEnabled": True})
    daemon.start()
    assert succeeds(*arguments) == shown


def test_json_modes_print_the_same_object(daemon):
    daemon.start()
    short = succeeds("status", "--json=short")
    assert short.count("\n") == 1
    pretty = succeeds("status", "--json=pretty")
    assert pretty.startswith("{\n    ") and json.loads(pretty) == json.loads(short)
    assert succeeds("status", "--json") == short
    assert succeeds("status", "--json=off") == succeeds("status")


ALL_OFF = {"developerMode": False, "remoteConnection": False, "validation": False,
           "silentInstallation": False, "homeDebug": False, "autoTestUi": False, "blocked": False}
# Where every feature reads off and validation on, a blocked service and an
# unblocked one look the same: "blocked" is then not known.
BLOCKED = ALL_OFF | {"validation": True, "blocked": None}
PROBABLY_BLOCKED = "probably: every feature reads off and validation on, as while blocked (`devmodectl unblock`)"


@pytest.mark.parametrize("settings,refused,states,error", [
    ({}, None, ALL_OFF, (0, "")),
    (ENABLED | {"developermode/validationEnabled": True, "developermode/silentInstallationEnabled": True},
     ("SetEnabled", True), ALL_OFF | {"developerMode": True, "validation": True, "silentInstallation": True},
     (1, "Once enabled developer mode can not be disabled")),
    (ENABLED | {"developermode/serviceBlocked": True, "developermode/silentInstallationEnabled": True},
     ("SetBlocked", False), BLOCKED, (4, ACCESS_DENIED)),
    # Not blocked: a provisioned validation without developer mode.
    ({"developermode/validationEnabled": True, "internal/initialized": True}, None, BLOCKED, (0, "")),
])
def test_status_shows_every_feature_the_blocking_and_the_last_failure(daemon, settings, refused, states, error):
    write_settings(settings)
    daemon.start()
    if refused:
        assert call_as("nobody", *refused)[0] == "error"
    assert status() == states | {"lastError": {"code": error[0], "message": error[1]}}

    labels = {"developerMode": "developer mode", "remoteConnection": "remote connection",
              "validation": "validation", "silentInstallation": "silent installation",
              "homeDebug": "home debug", "autoTestUi": "UI auto testing"}
    table = "".join(f"{labels[key]:<22}{'on' if states[key] else 'off'}\n" for key in labels)
    table += f"{'service blocked':<22}{'no' if states['blocked'] is False else PROBABLY_BLOCKED}\n"
    table += f"{'last failure':<22}{f'{error[0]} {error[1]}' if error[0] else 'none'}\n"
    assert status(as_json=False) == table


def bridge_state(mocks):
    return [bool(value) for value in mocks["systemd"].mock_call("GetUnitState", "pravix-bridge.service")]


# command, status key, mocks the feature's peers need, how the device shows it
FEATURES = [
    ("validation", "validation", [], None),
    ("silent-install", "silentInstallation", [], None),
    ("remote", "remoteConnection", ["firewall", "passwordmanager", "usbmoded"],
     lambda mocks: bool(mocks["passwordmanager"].mock_call("RemoteLoginEnabled"))),
    ("autotest", "autoTestUi", ["systemd"], lambda mocks: bridge_state(mocks) == [True, True]),
]


@pytest.mark.parametrize("command,key,peers,on_device", FEATURES, ids=[row[0] for row in FEATURES])
def test_switches_a_feature_on_and_off(daemon, mocks, command, key, peers, on_device):
    for peer in peers:
        mocks.start(peer)
    write_settings(ENABLED)
    daemon.start()
    label = {"validation": "validation", "silent-install": "silent installation",
             "remote": "remote connection", "autotest": "UI auto testing"}[command]
    for value, word, already in [(True, "on", False), (True, "on", True), (False, "off", False)]:
        assert succeeds(command, word) == f"{label} {'was already' if already else 'is'} {word}\n"
        assert state_of(key) is value
        if on_device:
            assert on_device(mocks) is value
    assert status()["lastError"]["code"] == 0


@pytest.mark.parametrize("settings,arguments,user,message,code", [
    ({}, ["validation", "on"], None, "Can not make changes while developer mode is disabled", 3),
    (ENABLED, ["silent-install", "on"], "nobody", ACCESS_DENIED, 4),
    (ENABLED | {"developermode/serviceBlocked": True}, ["home-debug", "on"], None,
     "Changes can not be done right now", 2),
    ({}, ["block"], "nobody", ACCESS_DENIED, 4),
    ({}, ["enable"], "nobody", ACCESS_DENIED, 4),
    # No developer mode signing keys on the device.
    ({}, ["enable"], None, "Failed to add public keys to the trusted ones", 10),
])
def test_refusals_end_with_status_1_the_service_message_and_the_next_step(daemon, settings, arguments, user,
                                                                           message, code):
    write_settings(settings)
    daemon.start()
    before = status()
    fails_with(explained(code, message), *arguments, user=user)
    assert status() == before | {"lastError": {"code": code, "message": message}}


def test_enable_on_an_enabled_device_asks_nothing(daemon):
    write_settings(ENABLED)
    daemon.start()
    assert succeeds("enable") == "developer mode was already on\n"
    # The service was not asked: it would have refused and kept error 1.
    assert status()["lastError"]["code"] == 0


@pytest.fixture
def debug_trees():
    """Empty debug trees at root, as the device starts, and again afterwards."""
    reset_debug_trees()
    yield
    reset_debug_trees()


def test_home_debug_moves_the_trees_and_back(daemon, debug_trees):
    debug = pathlib.Path("/usr/lib/debug")
    (debug / "lib").mkdir(parents=True)
    (debug / "lib/libc.so.6.debug").write_bytes(b"\x7fELF" + bytes(4096))
    write_settings(ENABLED)
    daemon.start()

    assert succeeds("home-debug", "on") == "home debug is on\n"
    assert debug.is_symlink()
    assert (pathlib.Path("/home/.system/usr/lib/debug/lib/libc.so.6.debug")).is_file()

    assert succeeds("home-debug", "off", "--force") == "home debug is off\n"
    assert not debug.is_symlink() and (debug / "lib/libc.so.6.debug").is_file()


def test_a_failed_move_ends_with_the_service_message(daemon, debug_trees):
    # Nothing can be moved below a /home/.system that is a file.
    pathlib.Path("/home/.system").write_text("")
    write_settings(ENABLED)
    daemon.start()
    fails_with(explained(8, "Failed to move debug symbols"), "home-debug", "on")
    assert status()["homeDebug"] is False
    assert status()["lastError"]["code"] == 8


@pytest.fixture
def full_home():
    """A /home of its own over the device's until the test ends, whose folders
    on the way to the home trees are there but which has no room for one more
    entry."""
    assert os.environ.get("SIMDEVICE_ACTIVE") == "1", "run this only on a simulated device"
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=64,mode=755", "devmode-full-home", "/home"],
                   check=True)
    for folder in ("/home/.system/usr/lib", "/home/.system/usr/src"):
        pathlib.Path(folder).mkdir(parents=True)
    filler = pathlib.Path("/home/filler")
    filler.mkdir()
    with contextlib.suppress(OSError):
        for number in range(1000):
            (filler / str(number)).write_bytes(b"")
    yield
    subprocess.run(["umount", "--lazy", "/home"], check=True)


def test_a_move_into_a_full_home_fails_with_the_errno_of_the_call_that_failed(daemon, debug_trees, full_home):
    write_settings(ENABLED)
    daemon.start()
    fails_with(explained(8, "Failed to move debug symbols"), "home-debug", "on")
    log = daemon.log()
    assert ('Debug symbol move failed to make "/home/.system/usr/lib/debug" errno 28 '
            '"No space left on device"') in log, log
    assert "errno 2 " not in log, log
    assert LIBRARY.is_dir() and not LIBRARY.is_symlink()


LIBRARY = pathlib.Path("/usr/lib/debug")
SOURCES = pathlib.Path("/usr/src/debug")
HOME_BASE = pathlib.Path("/home/.system")
UNDER_WAY = "the debug symbol move under way"


@pytest.fixture
def big_trees():
    """A debug tree large enough that moving it to or from /home, another
    file system, takes a while: laid out at root, or (`at_home`) as a finished
    move home leaves it."""
    def lay_out(at_home):
        block = os.urandom(16 * 1024 * 1024)
        library = HOME_BASE / "usr/lib/debug" if at_home else LIBRARY
        sources = HOME_BASE / "usr/src/debug" if at_home else SOURCES
        (library / "usr/lib").mkdir(parents=True, exist_ok=True)
        for number in range(64):
            (library / f"usr/lib/lib{number}.so.debug").write_bytes(block[number:] + block[:number])
        sources.mkdir(parents=True, exist_ok=True)
        if at_home:
            for tree, home in ((LIBRARY, library), (SOURCES, sources)):
                (home / ".dummy").write_bytes(b"")
                shutil.rmtree(tree)
                tree.symlink_to(home)
    reset_debug_trees()
    yield lay_out
    reset_debug_trees()


# The move under way: to home after a request, or back, repairing a move
# home that the settings file never heard of (home debug reads off).
@pytest.mark.parametrize("at_home,started_with,arguments,status,answer", [
    (False, True, ["home-debug", "off"], 1,
     "home debug is on: the debug symbol move under way ended there, and the service carries out no request "
     "during a move; `devmodectl home-debug off` again"),
    (False, True, ["home-debug", "on"], 0, "home debug is on"),
    (True, False, ["home-debug", "on"], 1,
     "home debug is off: the debug symbol move under way ended there, and the service carries out no request "
     "during a move; `devmodectl home-debug on` again"),
], ids=["off during a move home", "on during a move home", "on during a repair back"])
def test_a_request_during_a_move_waits_for_it_and_says_where_it_ended(daemon, service, big_trees, at_home,
                                                                     started_with, arguments, status, answer):
    big_trees(at_home)
    write_settings(ENABLED)
    daemon.start()
    assert service.SetHomeDebugEnabled(started_with, False) is True
    with held_mid_move(daemon, to_home=started_with):
        client = subprocess.Popen([DEVMODECTL, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        # Its first call waits for the daemon.
        time.sleep(0.5)
    stdout, stderr = client.communicate(timeout=120)
    result = subprocess.CompletedProcess(client.args, client.returncode, stdout, stderr)
    # The premise: the request came while the move ran, and was left undone.
    direction = "to home" if started_with else "back to root"
    assert f"Debug symbol move under way, request not carried out: the move goes on {direction}" in daemon.log()
    assert result.stderr.startswith(f"Waiting for {UNDER_WAY} (up to 600 s)\n"), result.stderr
    if status == 0:
        assert (result.returncode, result.stdout) == (0, answer + "\n"), result.stderr
    else:
        assert (result.returncode, result.stdout) == (1, ""), result.stderr
        assert result.stderr.splitlines()[-1] == f"devmodectl: {answer}"
    assert state_of("homeDebug") is started_with
    assert status_code() == 0


@contextlib.contextmanager
def held_mid_move(daemon, to_home):
    """Holds the daemon still, its move begun on disk, until the block ends:
    what is sent meanwhile reaches it while the move runs."""
    if to_home:
        wait_until(lambda: (HOME_BASE / "usr/lib/debug").exists(), message="the move home begun")
    os.kill(daemon.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(daemon.pid, signal.SIGCONT)


def status_code():
    return status()["lastError"]["code"]


# A stop (as an upgrade makes it) lets the running move end, then the daemon;
# a kill cuts the move, and the daemon leaves without a change signal.
@pytest.mark.parametrize("end,status,exit_status,answer", [
    (signal.SIGTERM, 0, 0, "home debug is on"),
    (signal.SIGKILL, -signal.SIGKILL, 1,
     "devmodectl: home debug is off: the service stopped before the change ended (`journalctl -u developermoded` "
     "says why); `devmodectl home-debug on` again"),
], ids=["stopped", "killed"])
def test_a_client_waiting_through_a_stop_reads_the_outcome_from_the_next_service(daemon, big_trees, end, status,
                                                                                 exit_status, answer):
    big_trees(False)
    write_settings(ENABLED)
    daemon.start()
    client = subprocess.Popen([DEVMODECTL, "--timeout", "60", "home-debug", "on"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    # The daemon ends before the client (held still) reads the outcome; a
    # caller then starts the next daemon.
    with held_mid_move(daemon, to_home=True):
        client.send_signal(signal.SIGSTOP)
        daemon.process.send_signal(end)
    assert daemon.wait_exit(120) == status
    wait_until(lambda: not has_owner(SERVICE), message="the daemon's name released")
    client.send_signal(signal.SIGCONT)
    time.sleep(0.5)
    assert client.poll() is None, client.communicate()
    daemon.start()
    stdout, stderr = client.communicate(timeout=120)
    if exit_status == 0:
        assert (client.returncode, stdout) == (0, answer + "\n"), stderr
        assert LIBRARY.is_symlink()
    else:
        assert (client.returncode, stdout, stderr.splitlines()[-1]) == (1, "", answer), stderr


@pytest.mark.parametrize("lock_state,answer,unblocked_at_once", [
    (0, "developer mode service is unblocked\n", True),
    (1, "developer mode service stays blocked until the device is unlocked, if it was blocked: its states still "
        "read as while blocked\n", False),
])
def test_unblock_says_when_it_waits_for_the_unlock(daemon, mocks, lock_state, answer, unblocked_at_once):
    lock = mocks.start("devicelock", state=lock_state)
    write_settings(ENABLED)
    daemon.start()
    assert succeeds("block") == "developer mode service is blocked\n"
    assert status() == BLOCKED | {"lastError": {"code": 0, "message": ""}}

    assert succeeds("unblock") == answer
    assert state_of("developerMode") is unblocked_at_once
    if not unblocked_at_once:
        lock.mock_call("SetState", dbus.Int32(0))
        wait_until(lambda: state_of("developerMode"), message="the postponed unblock")
    assert status() == ALL_OFF | {"developerMode": True, "lastError": {"code": 0, "message": ""}}


REMOTE_PACKAGE = "developer-mode-remote;1.0-1;noarch;devel"


@pytest.fixture
def enabling(mocks):
    """A device that can enable developer mode: its signing keys, systemd, the
    repository manager. Returns a function that starts PackageKit with the
    answer to the installation, found after `delay` ms."""
    keys = pathlib.Path("/usr/share/package-signatures/developer-mode")
    keys.mkdir(parents=True)
    (keys / "developer.key").write_text("developer mode signing key\n")
    mocks.start("systemd")
    mocks.start("ssu")

    def packagekit(install_exit, delay):
        mocks.start("packagekit", Resolve=[{"packages": [[2, REMOTE_PACKAGE, "Remote access"]], "delay": delay}],
                    InstallPackages=[{"exit": install_exit}])
    yield packagekit
    shutil.rmtree(keys)
    shutil.rmtree("/var/lib/package-signatures", ignore_errors=True)


@pytest.mark.parametrize("install_exit,enabled,message,code", [
    (1, True, None, 0),
    (2, False, "Failed to install additional developer mode packages", 5),
])
def test_enable_waits_for_the_installation_and_reports_its_outcome(daemon, enabling, install_exit, enabled,
                                                                   message, code):
    enabling(install_exit, delay=1000)
    daemon.start()
    result = devmodectl("enable")
    progress, *rest = result.stderr.splitlines()
    assert progress == "Waiting for developer mode (up to 600 s)"
    if enabled:
        assert (result.returncode, result.stdout, rest) == (0, "developer mode is on\n", [])
    else:
        assert (result.returncode, result.stdout, rest[-1:]) == (1, "", [f"devmodectl: {explained(code, message)}"])
    assert status() == ALL_OFF | {"developerMode": enabled,
                                  "lastError": {"code": code, "message": message or ""}}


def test_gives_up_waiting_after_the_time_out_while_the_service_goes_on(daemon, enabling):
    enabling(1, delay=4000)
    daemon.start()
    fails_with("developer mode did not change within 1 s; the service goes on in the background",
               "--timeout", "1", "enable")
    wait_until(lambda: state_of("developerMode"), message="the installation")


def test_shows_a_spinner_with_the_elapsed_time_on_a_terminal(daemon, enabling):
    enabling(1, delay=1500)
    daemon.start()
    terminal, device = pty.openpty()
    process = subprocess.Popen([DEVMODECTL, "enable"], stdout=subprocess.PIPE, stderr=device, text=True)
    os.close(device)
    shown = b""
    while True:
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(terminal)
    assert process.wait(60) == 0
    assert process.stdout.read() == "developer mode is on\n"
    frames = shown.decode().split("\r")
    assert frames[1].startswith("| Waiting for developer mode... 0s")
    assert any(frame.startswith("/ Waiting for developer mode... ") for frame in frames)
    # The line is wiped before the outcome is printed.
    assert frames[-1] == "\033[K"


# An unprivileged program that makes a refused request as soon as the given
# change signal is out, as any program on the device may at any time: the
# service's LastError, one value for all callers, then holds its code 4.
REFUSED_ON_SIGNAL = r"""
import sys
import dbus
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
loop = GLib.MainLoop()


def refused(*_):
    service = bus.get_object("zorvex.developermode", "/", introspect=False)
    try:
        service.SetValidationEnabled(True, dbus_interface="zorvex.developermode")
    except dbus.DBusException:
        pass
    loop.quit()


bus.add_signal_receiver(refused, sys.argv[1], "zorvex.developermode", path="/")
# Once this call is answered, the bus has the match of the signal.
bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetId(dbus_interface="org.freedesktop.DBus")
print("ready", flush=True)
loop.run()
"""


def refused_on(signal):
    process = subprocess.Popen(["setpriv", *USERS["nobody"], "--", "/usr/bin/python3", "-c", REFUSED_ON_SIGNAL,
                                signal], stdout=subprocess.PIPE, text=True, cwd="/")
    assert process.stdout.readline() == "ready\n"
    return process


@pytest.mark.parametrize("arguments,signal,code,message", [
    (["enable"], "EnabledChanged", 5, "Failed to install additional developer mode packages"),
    (["home-debug", "on"], "HomeDebugEnabledChanged", 8, "Failed to move debug symbols"),
])
def test_a_failure_in_the_background_keeps_its_reason_when_another_caller_is_refused(
        daemon, enabling, debug_trees, arguments, signal, code, message):
    if arguments == ["enable"]:
        enabling(2, delay=500)
    else:
        write_settings(ENABLED)
        pathlib.Path("/home/.system").write_text("")
    daemon.start()
    other = refused_on(signal)
    fails_with(explained(code, message), *arguments)
    assert other.wait(30) == 0
    # The other caller's refusal came after the failure.
    assert status()["lastError"]["code"] == 4
