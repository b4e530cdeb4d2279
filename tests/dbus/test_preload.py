"""The UI auto-test preload file on a /home that is full or has no home for
defaultuser yet, through the daemon binary and the systemd peer."""

import contextlib
import os
import pathlib
import pwd
import subprocess

import dbus
import pytest

from conftest import read_settings, write_settings

HOME = pathlib.Path("/home/defaultuser")
PRELOAD_FOLDER = HOME / ".local/share/pravix"
PRELOAD_FILE = PRELOAD_FOLDER / "permission.local"
# The home and the folders below it, outermost first.
FOLDERS = [HOME, HOME / ".local", HOME / ".local/share", PRELOAD_FOLDER]
PRELOAD_CONTENT = b"env LD_PRELOAD=/usr/lib/libpravix-driver-hook.so\n"
BRIDGE = "pravix-bridge.service"
UNIT_METHODS = ["EnableUnitFiles", "StartUnit", "DisableUnitFiles", "StopUnit"]
DEVELOPER_MODE_ON = {"developermode/enabled": True, "internal/initialized": True}


def unit_calls(systemd):
    return [call for call in systemd.calls() if call[0] in UNIT_METHODS]


def unit_state(systemd):
    return [bool(value) for value in systemd.mock_call("GetUnitState", BRIDGE)]


def fill(folder):
    """Writes a file into `folder` until its file system has no room left."""
    with open(folder / "filler", "wb", buffering=0) as filler, contextlib.suppress(OSError):
        while True:
            filler.write(b"x" * 4096)


@pytest.fixture
def new_home():
    """Lays a /home of its own, `size` big, over the device's until the test
    ends; returns defaultuser's ids."""
    assert os.environ.get("SIMDEVICE_ACTIVE") == "1", "run this only on a simulated device"
    mounted = []

    def mount(size):
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=755", "devmode-home", "/home"],
                       check=True)
        mounted.append(True)
        user = pwd.getpwnam("defaultuser")
        return user.pw_uid, user.pw_gid
    yield mount
    if mounted:
        subprocess.run(["umount", "--lazy", "/home"], check=True)


@pytest.mark.parametrize("granted_before", [False, True], ids=["no file yet", "file granted before"])
def test_a_full_home_fails_the_preload_and_rolls_the_bridge_back(
        daemon, service, signals, mocks, new_home, granted_before):
    user = new_home("64k")
    for folder in FOLDERS:
        folder.mkdir()
        os.chown(folder, *user)
    expected = ["filler"]
    if granted_before:
        PRELOAD_FILE.write_bytes(PRELOAD_CONTENT)
        expected.append("permission.local")
    fill(PRELOAD_FOLDER)
    systemd = mocks.start("systemd")
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()

    with pytest.raises(dbus.exceptions.DBusException) as error:
        service.SetAutoTestUIEnabled(True)
    assert error.value.get_dbus_message() == "Can not process preload permissions file"
    assert service.LastError() == 12
    assert unit_calls(systemd) == [
        ("EnableUnitFiles", [[BRIDGE], False, False]), ("StartUnit", [BRIDGE, "replace"]),
        ("DisableUnitFiles", [[BRIDGE], False]), ("StopUnit", [BRIDGE, "replace"])]
    assert unit_state(systemd) == [False, False]
    assert "Auto test service rollback done" in daemon.log()
    # The file is as it was, and no temporary file is left.
    assert sorted(os.listdir(PRELOAD_FOLDER)) == expected
    if granted_before:
        assert PRELOAD_FILE.read_bytes() == PRELOAD_CONTENT
    assert signals.of("AutoTestUIEnabledChanged") == []
    assert service.IsAutoTestUIEnabled() is False
    # The flag, stored as on before anything opened, reads off again; the
    # change stays recorded as under way, so the next request is carried out.
    assert read_settings()["developermode/uiAutoTestsEnabled"] == "false"
    assert read_settings()["changing/uiAutoTestsEnabled"] == "true"


def test_enabling_makes_a_missing_home_for_defaultuser(daemon, service, signals, mocks, new_home):
    user = new_home("1M")
    assert not HOME.exists()
    mocks.start("systemd")
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()

    assert service.SetAutoTestUIEnabled(True) is True
    for folder in FOLDERS:
        assert folder.is_dir() and not folder.is_symlink()
        assert (folder.stat().st_uid, folder.stat().st_gid) == user, folder
    assert PRELOAD_FILE.read_bytes() == PRELOAD_CONTENT
    assert PRELOAD_FILE.stat().st_uid == 0
    assert signals.of("AutoTestUIEnabledChanged") == [True]
    assert read_settings()["developermode/uiAutoTestsEnabled"] == "true"
