"""devmodectl against the daemon on the simulated device: what it prints, what
it changes and how it ends, for every command."""

import json
import os
import pathlib
import pty
import shutil
import subprocess

import dbus
import pytest

from conftest import USERS, call_as, for_all_users, reset_debug_trees, wait_until, write_settings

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
    (["remote"], "remote needs on or off"),
    (["remote", "maybe"], "remote needs on or off, not 'maybe'"),
    (["validation", "on", "off"], "validation needs on or off"),
    (["enable", "on"], "enable takes no arguments"),
    (["block", "now"], "block takes no arguments"),
    (["validation", "on", "--json"], "--json goes with status only"),
    (["remote", "on", "--force"], "--force goes with home-debug only"),
    (["--timeout", "soon", "enable"], "--timeout needs a number of seconds from 1 to 2147483"),
    (["--timeout", "0", "enable"], "--timeout needs a number of seconds from 1 to 2147483"),
    (["--timeout", "9999999", "enable"], "--timeout needs a number of seconds from 1 to 2147483"),
    (["--bogus", "status"], "Unknown option 'bogus'."),
    (["--help-all"], "Unknown option 'help-all'."),
    (["--force"], "--force goes with home-debug only"),
])
def test_usage_errors_end_with_status_2_and_a_hint(arguments, complaint):
    result = devmodectl(*arguments)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"devmodectl: {complaint}\nTry 'devmodectl --help'.\n"


def test_help_names_every_command():
    text = succeeds("--help")
    for command in ("status", "--json", "enable", "remote on|off", "validation on|off", "silent-install on|off",
                    "autotest on|off", "home-debug on|off [--force]", "block", "unblock", "--version"):
        assert command in text
    assert "help-all" not in text


def test_version_names_the_program_and_its_version():
    version = pathlib.Path(os.environ["DEVMODE_SOURCE_DIR"], "CMakeLists.txt").read_text()
    version = version.split("project(developermode VERSION ", 1)[1].split()[0]
    assert succeeds("--version") == f"devmodectl {version}\n"


@pytest.mark.parametrize("options", [[], ["--json"]])
def test_without_a_command_it_shows_the_status(daemon, options):
    daemon.start()
    assert succeeds(*options) == succeeds("status", *options)


def test_fails_when_the_service_cannot_be_reached():
    result = devmodectl("status")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("devmodectl: ") and "zorvex.developermode" in result.stderr


ALL_OFF = {"developerMode": False, "remoteConnection": False, "validation": False,
           "silentInstallation": False, "homeDebug": False, "autoTestUi": False, "blocked": False}
BLOCKED = ALL_OFF | {"validation": True, "blocked": True}


@pytest.mark.parametrize("settings,refused,states,error", [
    ({}, None, ALL_OFF, (0, "")),
    (ENABLED | {"developermode/validationEnabled": True, "developermode/silentInstallationEnabled": True},
     ("SetEnabled", True), ALL_OFF | {"developerMode": True, "validation": True, "silentInstallation": True},
     (1, "Once enabled developer mode can not be disabled")),
    (ENABLED | {"developermode/serviceBlocked": True, "developermode/silentInstallationEnabled": True},
     ("SetBlocked", False), BLOCKED, (4, ACCESS_DENIED)),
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
    table += f"{'service blocked':<22}{'yes (`devmodectl unblock`)' if states['blocked'] else 'no'}\n"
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


@pytest.mark.parametrize("lock_state,answer,unblocked_at_once", [
    (0, "developer mode service is unblocked\n", True),
    (1, "developer mode service stays blocked until the device is unlocked\n", False),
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
