"""Remote connection, the developer USB mode, UI auto testing and blocking,
through the daemon binary and every peer they touch."""

import os
import pathlib
import shutil
import subprocess

import dbus
import pytest

from conftest import audit_events, read_settings, wait_until, write_settings

SSH_RULE = "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"
BASE_RULES = ["-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"]
EMULATOR_MARKER = pathlib.Path("/etc/dudidezor-emulator")
HOME = pathlib.Path("/home/defaultuser")
PRELOAD_FOLDER = HOME / ".local/share/pravix"
PRELOAD_FILE = PRELOAD_FOLDER / "permission.local"
PRELOAD_CONTENT = b"env LD_PRELOAD=/usr/lib/libpravix-driver-hook.so\n"
BRIDGE = "pravix-bridge.service"
# Root's own data that a link planted in the user's home could point at.
VICTIM = pathlib.Path("/var/lib/devmode-victim")
ROOT_FILE = pathlib.Path("/home/root-file")

DEVELOPER_MODE_ON = {"developermode/enabled": True, "internal/initialized": True}
FIREWALL_METHODS = ["GetIptablesContent", "RulePort"]
USB_METHODS = ["get_target_state", "get_config", "set_mode", "set_config", "hide_mode", "unhide_mode"]
UNIT_METHODS = ["EnableUnitFiles", "StartUnit", "DisableUnitFiles", "StopUnit", "RestartUnit"]
READ_RULES = ("GetIptablesContent", ["filter"])


def rule_port(operation):
    return ("RulePort", ["filter", "INPUT", "ACCEPT", 0, 22, 6, operation])


def peer_calls(mock, methods):
    return [call for call in mock.calls() if call[0] in methods]


def peer_call(mock, method, *arguments):
    """Calls a method of the peer's own interface, as another client would."""
    return mock.object.get_dbus_method(method, mock.interface)(*arguments)


def remote_login(passwords):
    return bool(passwords.mock_call("RemoteLoginEnabled"))


def unit_state(systemd):
    return [bool(value) for value in systemd.mock_call("GetUnitState", BRIDGE)]


def rules(firewall):
    return [str(rule) for rule in firewall.mock_call("Rules")]


def usb_modes(usbmoded):
    current, default, hidden = usbmoded.mock_call("GetModes")
    return str(current), str(default), [str(mode) for mode in hidden]


def refused(call, *arguments):
    with pytest.raises(dbus.exceptions.DBusException) as error:
        call(*arguments)
    return error.value.get_dbus_message()


@pytest.fixture
def remote_peers(mocks):
    """The peers of remote connection, as on a device whose first start has
    hidden the developer USB mode; the password manager notes whether an
    sshd still ran when it was called."""
    return {
        "firewall": mocks.start("firewall", rules=BASE_RULES),
        "passwords": mocks.start("passwordmanager", watch="sshd"),
        "usb": mocks.start("usbmoded", mode="charging_only", config="ask", hidden=["developer_mode"]),
        "lock": mocks.start("devicelock", state=0),
    }


@pytest.fixture
def start_sshd(tmp_path):
    """Starts an SSH daemon of the simulated device: a copy of sleep named sshd."""
    binary = tmp_path / "sshd"
    shutil.copy("/bin/sleep", binary)
    started = []

    def start():
        process = subprocess.Popen([str(binary), "600"])
        started.append(process)
        wait_until(lambda: pathlib.Path(f"/proc/{process.pid}/comm").read_text().strip() == "sshd",
                   message="the fake sshd")
        return process
    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.fixture
def emulator():
    EMULATOR_MARKER.touch()
    yield
    EMULATOR_MARKER.unlink()


@pytest.fixture
def user_home():
    """defaultuser's home without the test tool's folders, and root's data."""
    def clear():
        subprocess.run(["rm", "-rf", str(HOME / ".local"), str(VICTIM), str(ROOT_FILE)], check=True)
    clear()
    (VICTIM / "sub").mkdir(parents=True)
    (VICTIM / "permission.local").write_text("root's own\n")
    (VICTIM / "sub/keep").write_text("keep\n")
    ROOT_FILE.write_text("root data\n")
    yield
    clear()


def user_folders(*parts):
    """Makes folders below the home as defaultuser would."""
    home = HOME.stat()
    path = HOME
    for part in parts:
        path = path / part
        path.mkdir()
        os.chown(path, home.st_uid, home.st_gid)
    return path


def snapshot(*roots):
    """Paths, kinds and contents below `roots`, links not followed."""
    entries = {}
    for root in map(pathlib.Path, roots):
        for path in [root, *sorted(root.rglob("*"))] if root.is_dir() else [root]:
            info = path.lstat()
            entries[str(path)] = (info.st_mode, None if path.is_dir() else path.read_bytes())
    return entries


# Remote connection

def test_remote_connection_opens_and_closes_ssh_through_every_peer(
        daemon, service, signals, remote_peers, start_sshd):
    firewall, passwords, usb = remote_peers["firewall"], remote_peers["passwords"], remote_peers["usb"]
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()

    assert service.SetRemoteConnectionEnabled(True) is True
    assert peer_calls(firewall, FIREWALL_METHODS) == [READ_RULES, rule_port(0)]
    assert SSH_RULE in rules(firewall)
    assert passwords.calls("setRemoteLoginEnabled") == [("setRemoteLoginEnabled", [True])]
    assert remote_login(passwords) is True
    assert usb_modes(usb) == ("charging_only", "ask", [])
    assert signals.of("RemoteConnectionEnabledChanged") == [True]
    assert audit_events() == [(79, "Remote login enabled")]
    assert read_settings()["developermode/remoteConnectionEnabled"] == "true"
    assert service.IsRemoteConnectionEnabled() is True

    sshd = start_sshd()
    firewall.clear()
    passwords.clear()
    signals.clear()
    assert service.SetRemoteConnectionEnabled(False) is True
    # killall ended the SSH daemon before the password manager was asked.
    assert sshd.wait(10) == -15
    assert [bool(running) for running in passwords.mock_call("WatchedRunning")] == [False, False]
    assert peer_calls(firewall, FIREWALL_METHODS) == [READ_RULES, rule_port(1)]
    assert SSH_RULE not in rules(firewall)
    assert remote_login(passwords) is False
    assert usb_modes(usb) == ("charging_only", "ask", ["developer_mode"])
    assert signals.of("RemoteConnectionEnabledChanged") == [False]
    assert audit_events() == [(79, "Remote login enabled"), (80, "Remote login disabled")]
    assert read_settings()["developermode/remoteConnectionEnabled"] == "false"

    # Asking for the value in place touches no peer and writes no event.
    firewall.clear()
    assert service.SetRemoteConnectionEnabled(False) is True
    assert peer_calls(firewall, FIREWALL_METHODS) == []
    assert signals.of("RemoteConnectionEnabledChanged") == [False]
    assert len(audit_events()) == 2


@pytest.mark.parametrize("broken,code,message,remote_login_calls,rule_left", [
    ("RulePort", 6, "Failed to allow remote connections", [], False),
    ("setRemoteLoginEnabled", 7, "Failed to enable remote login", [[True]], True),
    ("unhide_mode", 7, "Failed to enable remote login", [[True], [False]], True),
], ids=["firewall refuses", "password manager refuses", "usb mode does not follow"])
def test_a_failed_step_leaves_remote_connection_off(
        daemon, service, signals, remote_peers, broken, code, message, remote_login_calls, rule_left):
    firewall, passwords, usb = remote_peers["firewall"], remote_peers["passwords"], remote_peers["usb"]
    peer, in_signature, out_signature = {
        "RulePort": (firewall, "sssqquq", "q"),
        "setRemoteLoginEnabled": (passwords, "b", ""),
        "unhide_mode": (usb, "s", "s"),
    }[broken]
    peer.add_method(broken, in_signature, out_signature,
                    "raise dbus.exceptions.DBusException('Refused', name='org.dudidezor.Error.Refused')")
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()

    assert refused(service.SetRemoteConnectionEnabled, True) == message
    assert service.LastError() == code
    assert service.IsRemoteConnectionEnabled() is False
    assert [arguments for _, arguments in passwords.calls("setRemoteLoginEnabled")] == remote_login_calls
    # The firewall step is not undone when a later step fails.
    assert (SSH_RULE in rules(firewall)) is rule_left
    assert signals.of("RemoteConnectionEnabledChanged") == []
    assert audit_events() == []
    assert "developermode/remoteConnectionEnabled" not in read_settings()


# First start and the developer USB mode

def test_first_start_hides_the_developer_usb_mode_once(daemon, mocks):
    usb = mocks.start("usbmoded", mode="developer_mode", config="developer_mode")
    daemon.start()
    assert peer_calls(usb, USB_METHODS) == [
        ("get_target_state", []), ("get_config", []), ("set_mode", ["charging_only"]),
        ("set_config", ["ask"]), ("hide_mode", ["developer_mode"])]
    assert usb_modes(usb) == ("charging_only", "ask", ["developer_mode"])
    settings = read_settings()
    assert (settings["internal/initialized"], settings["internal/usbDevMode"],
            settings["internal/usbDevModeConfig"]) == ("true", "true", "true")

    usb.clear()
    daemon.restart()
    assert peer_calls(usb, USB_METHODS) == []
    assert read_settings() == settings


def test_first_start_in_the_emulator_leaves_usb_modes_alone(daemon, mocks, emulator):
    usb = mocks.start("usbmoded", mode="developer_mode", config="developer_mode")
    daemon.start()
    assert peer_calls(usb, USB_METHODS) == []
    assert read_settings() == {"internal/initialized": "true"}


def test_remote_connection_in_the_emulator_leaves_usb_modes_alone(
        daemon, service, remote_peers, emulator):
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()
    assert service.SetRemoteConnectionEnabled(True) is True
    assert service.SetRemoteConnectionEnabled(False) is True
    assert peer_calls(remote_peers["usb"], USB_METHODS) == []
    assert [arguments for _, arguments in remote_peers["passwords"].calls("setRemoteLoginEnabled")] == [
        [True], [False]]


# UI auto testing

def test_ui_auto_testing_runs_the_bridge_and_grants_the_preload(daemon, service, signals, mocks, user_home):
    systemd = mocks.start("systemd")
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()

    assert service.SetAutoTestUIEnabled(True) is True
    assert peer_calls(systemd, UNIT_METHODS) == [
        ("EnableUnitFiles", [[BRIDGE], False, False]), ("StartUnit", [BRIDGE, "replace"])]
    assert unit_state(systemd) == [True, True]
    assert PRELOAD_FILE.read_bytes() == PRELOAD_CONTENT
    # The folders made for the file are the user's; the file is root's.
    home = HOME.stat()
    for folder in (HOME / ".local", HOME / ".local/share", PRELOAD_FOLDER):
        assert (folder.stat().st_uid, folder.stat().st_gid) == (home.st_uid, home.st_gid)
    assert PRELOAD_FILE.stat().st_uid == 0
    assert signals.of("AutoTestUIEnabledChanged") == [True]
    assert read_settings()["developermode/uiAutoTestsEnabled"] == "true"
    assert service.IsAutoTestUIEnabled() is True

    systemd.clear()
    assert service.SetAutoTestUIEnabled(False) is True
    assert peer_calls(systemd, UNIT_METHODS) == [
        ("DisableUnitFiles", [[BRIDGE], False]), ("StopUnit", [BRIDGE, "replace"])]
    assert unit_state(systemd) == [False, False]
    assert not PRELOAD_FILE.exists()
    assert PRELOAD_FOLDER.is_dir()
    assert signals.of("AutoTestUIEnabledChanged") == [True, False]
    assert read_settings()["developermode/uiAutoTestsEnabled"] == "false"


def test_ui_auto_testing_fails_without_the_bridge(daemon, service, signals, mocks, user_home):
    systemd = mocks.start("systemd", units=[])
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()
    assert refused(service.SetAutoTestUIEnabled, True) == "Failed to change ui auto test service state"
    assert service.LastError() == 11
    assert peer_calls(systemd, UNIT_METHODS) == [("EnableUnitFiles", [[BRIDGE], False, False])]
    assert not PRELOAD_FILE.exists()
    assert signals.of("AutoTestUIEnabledChanged") == []


@pytest.mark.parametrize("linked", [".local", ".local/share", ".local/share/pravix"])
def test_a_linked_folder_fails_the_preload_and_rolls_the_bridge_back(
        daemon, service, signals, mocks, user_home, linked):
    systemd = mocks.start("systemd")
    parents = pathlib.Path(linked).parts[:-1]
    user_folders(*parents)
    (HOME / linked).symlink_to(VICTIM)
    before = snapshot(VICTIM, ROOT_FILE, "/etc/passwd")
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()

    assert refused(service.SetAutoTestUIEnabled, True) == "Can not process preload permissions file"
    assert service.LastError() == 12
    assert peer_calls(systemd, UNIT_METHODS) == [
        ("EnableUnitFiles", [[BRIDGE], False, False]), ("StartUnit", [BRIDGE, "replace"]),
        ("DisableUnitFiles", [[BRIDGE], False]), ("StopUnit", [BRIDGE, "replace"])]
    assert unit_state(systemd) == [False, False]
    assert "Auto test service rollback done" in daemon.log()
    # The link was not followed: nothing of root's changed, the link is still there.
    assert snapshot(VICTIM, ROOT_FILE, "/etc/passwd") == before
    assert (HOME / linked).is_symlink()
    assert signals.of("AutoTestUIEnabledChanged") == []
    assert "developermode/uiAutoTestsEnabled" not in read_settings()


@pytest.mark.parametrize("plant", ["symlink to /etc/passwd", "hard link to root's file"])
def test_a_planted_permission_file_is_replaced_never_written_through(
        daemon, service, mocks, user_home, plant):
    mocks.start("systemd")
    user_folders(".local", "share", "pravix")
    if plant.startswith("symlink"):
        PRELOAD_FILE.symlink_to("/etc/passwd")
    else:
        # A hard link must stay on one file system: root's file lies on /home too.
        os.link(ROOT_FILE, PRELOAD_FILE)
    before = snapshot(VICTIM, ROOT_FILE, "/etc/passwd")
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()

    assert service.SetAutoTestUIEnabled(True) is True
    info = PRELOAD_FILE.lstat()
    assert not PRELOAD_FILE.is_symlink() and info.st_nlink == 1
    assert PRELOAD_FILE.read_bytes() == PRELOAD_CONTENT
    assert snapshot(VICTIM, ROOT_FILE, "/etc/passwd") == before


def test_disabling_removes_a_planted_link_itself(daemon, service, mocks, user_home):
    mocks.start("systemd", enabled=[BRIDGE], active=[BRIDGE])
    user_folders(".local", "share", "pravix")
    PRELOAD_FILE.symlink_to(VICTIM / "permission.local")
    before = snapshot(VICTIM)
    write_settings(DEVELOPER_MODE_ON | {"developermode/uiAutoTestsEnabled": True})
    daemon.start()

    assert service.SetAutoTestUIEnabled(False) is True
    assert not PRELOAD_FILE.is_symlink() and not PRELOAD_FILE.exists()
    assert snapshot(VICTIM) == before


# Blocking

def test_blocking_closes_remote_connection_and_unblocking_reopens_it(
        daemon, service, signals, remote_peers):
    firewall, passwords, usb = remote_peers["firewall"], remote_peers["passwords"], remote_peers["usb"]
    firewall.mock_call("SetRules", BASE_RULES + [SSH_RULE])
    peer_call(passwords, "setRemoteLoginEnabled", True)
    peer_call(usb, "unhide_mode", "developer_mode")
    write_settings(DEVELOPER_MODE_ON | {"developermode/remoteConnectionEnabled": True})
    daemon.start()

    assert service.SetBlocked(True) is None
    assert SSH_RULE not in rules(firewall)
    assert remote_login(passwords) is False
    assert usb_modes(usb)[2] == ["developer_mode"]
    assert signals.of("RemoteConnectionEnabledChanged") == [False]
    assert audit_events() == [(80, "Remote login disabled")]
    settings = read_settings()
    assert (settings["developermode/serviceBlocked"], settings["developermode/remoteConnectionEnabled"]) == (
        "true", "true")
    assert service.IsRemoteConnectionEnabled() is False

    assert service.SetBlocked(False) is None
    assert SSH_RULE in rules(firewall)
    assert remote_login(passwords) is True
    assert usb_modes(usb)[2] == []
    assert signals.of("RemoteConnectionEnabledChanged") == [False, True]
    assert audit_events() == [(80, "Remote login disabled"), (79, "Remote login enabled")]
    assert read_settings()["developermode/serviceBlocked"] == "false"
    assert service.IsRemoteConnectionEnabled() is True


@pytest.mark.parametrize("blocked_again", [False, True], ids=["unlocked", "blocked again first"])
def test_unblocking_a_locked_device_reopens_remote_connection_only_after_the_unlock(
        daemon, service, signals, remote_peers, blocked_again):
    firewall, lock = remote_peers["firewall"], remote_peers["lock"]
    lock.mock_call("SetState", dbus.Int32(1))
    write_settings(DEVELOPER_MODE_ON | {"developermode/remoteConnectionEnabled": True,
                                        "developermode/serviceBlocked": True})
    daemon.start()

    assert service.SetBlocked(False) is None
    if blocked_again:
        assert service.SetBlocked(True) is None
    assert peer_calls(firewall, FIREWALL_METHODS) == []
    assert service.IsRemoteConnectionEnabled() is False

    lock.mock_call("SetState", dbus.Int32(0))
    if blocked_again:
        signals.all(0.5)
        assert peer_calls(firewall, FIREWALL_METHODS) == []
        assert audit_events() == []
        assert service.IsRemoteConnectionEnabled() is False
    else:
        signals.wait_for("RemoteConnectionEnabledChanged", True)
        assert peer_calls(firewall, FIREWALL_METHODS) == [READ_RULES, rule_port(0)]
        assert remote_login(remote_peers["passwords"]) is True
        assert audit_events() == [(79, "Remote login enabled")]
        assert service.IsRemoteConnectionEnabled() is True


def test_blocking_goes_on_and_warns_when_the_door_cannot_be_closed(daemon, service, signals, remote_peers):
    firewall = remote_peers["firewall"]
    firewall.mock_call("SetRules", BASE_RULES + [SSH_RULE])
    firewall.add_method("RulePort", "sssqquq", "q", "ret = 1")
    write_settings(DEVELOPER_MODE_ON | {"developermode/remoteConnectionEnabled": True})
    daemon.start()

    assert service.SetBlocked(True) is None
    assert SSH_RULE in rules(firewall)
    assert remote_login(remote_peers["passwords"]) is False
    assert signals.of("RemoteConnectionEnabledChanged") == [False]
    assert audit_events() == [(80, "Remote login disabled")]
    assert read_settings()["developermode/serviceBlocked"] == "true"
    assert "Failed to close remote connections while blocking" in daemon.log()
