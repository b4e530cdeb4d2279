"""Requests whose setting cannot be stored, with the settings folder
/var/lib/vestrand read-only or full: a switch-on is undone and fails with
"Failed to store the setting" (LastError 13); a switch-off and a debug move
stay in effect and are stored by the same request once the folder takes it."""

import os
import pathlib
import shutil
import subprocess

import dbus
import pytest

from conftest import SETTINGS_FILE, audit_events, read_settings, reset_debug_trees, write_settings

FOLDER = SETTINGS_FILE.parent
MESSAGE = "Failed to store the setting"
SETTINGS_WRITE_FAILED = 13
DEVELOPER_MODE_ON = {"developermode/enabled": True, "internal/initialized": True}
SSH_RULE = "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"
BASE_RULES = ["-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"]
BRIDGE = "pravix-bridge.service"
USER_DATA = pathlib.Path("/home/defaultuser/.local")
PRELOAD_FILE = USER_DATA / "share/pravix/permission.local"
LIBRARY = pathlib.Path("/usr/lib/debug")


def sh(command):
    subprocess.run(["/bin/sh", "-c", command], check=True)


def read_only():
    sh(f"mount --bind {FOLDER} {FOLDER} && mount -o remount,bind,ro {FOLDER}")


def full():
    saved = pathlib.Path("/run/vestrand.saved")
    shutil.copytree(FOLDER, saved)
    sh(f"mount -t tmpfs -o size=64k settings-full {FOLDER}")
    for entry in saved.iterdir():
        shutil.copy2(entry, FOLDER)
    shutil.rmtree(saved)
    filler = os.open(FOLDER / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while os.write(filler, bytes(4096)):
            pass
    except OSError:
        pass
    finally:
        os.close(filler)


class Obstruction:
    def __init__(self, obstruct):
        self.obstruct = obstruct
        self.active = False

    def on(self):
        self.obstruct()
        self.active = True

    def off(self):
        if self.active:
            sh(f"umount {FOLDER}")
            self.active = False


@pytest.fixture(params=[read_only, full], ids=["read-only", "full"])
def obstruction(request):
    """The settings folder made read-only or full with on(), writable again with off()."""
    instance = Obstruction(request.param)
    yield instance
    instance.off()


def refused(call, *arguments):
    with pytest.raises(dbus.exceptions.DBusException) as error:
        call(*arguments)
    return error.value.get_dbus_message()


def firewall_open(mocks):
    return SSH_RULE in [str(rule) for rule in mocks["firewall"].mock_call("Rules")]


def remote_login(mocks):
    return bool(mocks["passwordmanager"].mock_call("RemoteLoginEnabled"))


def remote_state(mocks):
    hidden = [str(mode) for mode in mocks["usbmoded"].mock_call("GetModes")[2]]
    return firewall_open(mocks), remote_login(mocks), hidden


def autotest_state(mocks):
    return [bool(value) for value in mocks["systemd"].mock_call("GetUnitState", BRIDGE)], PRELOAD_FILE.exists()


@pytest.fixture
def user_data():
    shutil.rmtree(USER_DATA, ignore_errors=True)
    yield
    shutil.rmtree(USER_DATA, ignore_errors=True)


def start_remote_peers(mocks):
    mocks.start("firewall", rules=BASE_RULES)
    mocks.start("passwordmanager")
    mocks.start("usbmoded", mode="charging_only", config="ask", hidden=["developer_mode"])
    mocks.start("devicelock", state=0)


# feature, request, value, change signal, peers, state of the device, setting
SWITCH_ONS = [
    ("remote connection", "SetRemoteConnectionEnabled", True, "RemoteConnectionEnabledChanged",
     start_remote_peers, remote_state, "developermode/remoteConnectionEnabled"),
    ("ui auto testing", "SetAutoTestUIEnabled", True, "AutoTestUIEnabledChanged",
     lambda mocks: mocks.start("systemd"), autotest_state, "developermode/uiAutoTestsEnabled"),
    ("validation", "SetValidationEnabled", False, "ValidationEnabledChanged",
     lambda mocks: None, lambda mocks: None, "developermode/validationEnabled"),
    ("silent installation", "SetSilentInstallationEnabled", True, "SilentInstallationEnableChanged",
     lambda mocks: None, lambda mocks: None, "developermode/silentInstallationEnabled"),
]


@pytest.mark.parametrize("feature,request_name,value,change,peers,device,key", SWITCH_ONS,
                         ids=[row[0] for row in SWITCH_ONS])
def test_a_change_that_cannot_be_stored_is_undone_and_fails(
        daemon, service, signals, mocks, user_data, obstruction, feature, request_name, value, change, peers,
        device, key):
    peers(mocks)
    write_settings(DEVELOPER_MODE_ON | {"developermode/validationEnabled": True})
    daemon.start()
    before, stored = device(mocks), read_settings()
    obstruction.on()

    assert refused(getattr(service, request_name), value) == MESSAGE
    assert service.LastError() == SETTINGS_WRITE_FAILED
    assert device(mocks) == before
    assert signals.of(change) == []
    assert audit_events() == []
    obstruction.off()
    assert read_settings() == stored

    assert getattr(service, request_name)(value) is True
    assert read_settings()[key] == str(value).lower()
    signals.wait_for(change, value)
    if device(mocks) is not None:
        assert device(mocks) != before


def test_closing_remote_connection_stays_closed_and_is_stored_when_asked_again(
        daemon, service, signals, mocks, obstruction):
    start_remote_peers(mocks)
    mocks["firewall"].mock_call("SetRules", BASE_RULES + [SSH_RULE])
    mocks["passwordmanager"].object.get_dbus_method("setRemoteLoginEnabled", mocks["passwordmanager"].interface)(True)
    write_settings(DEVELOPER_MODE_ON | {"developermode/remoteConnectionEnabled": True})
    daemon.start()
    obstruction.on()

    # The door closes although the file cannot say so.
    assert refused(service.SetRemoteConnectionEnabled, False) == MESSAGE
    assert service.LastError() == SETTINGS_WRITE_FAILED
    assert (firewall_open(mocks), remote_login(mocks)) == (False, False)
    assert service.IsRemoteConnectionEnabled() is False
    assert signals.of("RemoteConnectionEnabledChanged") == [False]
    assert audit_events() == [(80, "Remote login disabled")]

    # Asked again once the folder takes it: stored, no peer called, nothing announced.
    obstruction.off()
    assert read_settings()["developermode/remoteConnectionEnabled"] == "true"
    mocks["firewall"].clear()
    signals.clear()
    assert service.SetRemoteConnectionEnabled(False) is True
    assert read_settings()["developermode/remoteConnectionEnabled"] == "false"
    assert mocks["firewall"].calls() == []
    assert signals.of("RemoteConnectionEnabledChanged") == []


@pytest.fixture
def small_tree():
    (LIBRARY / "lib").mkdir(parents=True, exist_ok=True)
    (LIBRARY / "lib/libc.so.6.debug").write_bytes(b"\x7fELF" + bytes(4096))
    yield
    reset_debug_trees()


def test_a_move_that_cannot_be_stored_stays_and_is_stored_when_asked_again(
        daemon, service, signals, small_tree, obstruction):
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()
    obstruction.on()

    assert service.SetHomeDebugEnabled(True, False) is True
    signals.wait_for("HomeDebugEnabledChanged", True)
    assert LIBRARY.is_symlink()
    assert service.IsHomeDebugEnabled() is True
    assert service.LastError() == SETTINGS_WRITE_FAILED

    obstruction.off()
    assert "developermode/homeDebugEnabled" not in read_settings()
    signals.clear()
    assert service.SetHomeDebugEnabled(True, False) is True
    assert read_settings()["developermode/homeDebugEnabled"] == "true"
    assert signals.of("HomeDebugEnabledChanged", settle=0.5) == []
    assert LIBRARY.is_symlink()


def test_devmodectl_tells_that_the_setting_was_not_stored(daemon, obstruction):
    devmodectl = str(pathlib.Path(os.environ["DEVMODE_BUILD_DIR"]) / "tools/devmodectl/devmodectl")
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()
    obstruction.on()

    result = subprocess.run([devmodectl, "silent-install", "on"], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", f"devmodectl: {MESSAGE}: the service logs the reason (journalctl -u developermoded)\n")
    status = subprocess.run([devmodectl, "status"], capture_output=True, text=True, timeout=60).stdout
    assert status.splitlines()[-1] == f"{'last failure':<22}{SETTINGS_WRITE_FAILED} {MESSAGE}"
