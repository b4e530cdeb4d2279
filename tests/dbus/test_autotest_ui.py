"""UI auto testing through the daemon binary: the bridge unit and the preload
permission file in the user's home, against links planted there."""

import os
import pathlib
import subprocess

import pytest

from conftest import read_settings, write_settings
from peers import DEVELOPER_MODE_ON, peer_calls, refused

HOME = pathlib.Path("/home/defaultuser")
PRELOAD_FOLDER = HOME / ".local/share/pravix"
PRELOAD_FILE = PRELOAD_FOLDER / "permission.local"
PRELOAD_CONTENT = b"env LD_PRELOAD=/usr/lib/libpravix-driver-hook.so\n"
BRIDGE = "pravix-bridge.service"
# Root's own data that a link planted in the user's home could point at.
VICTIM = pathlib.Path("/var/lib/devmode-victim")
ROOT_FILE = pathlib.Path("/home/root-file")
UNIT_METHODS = ["EnableUnitFiles", "StartUnit", "DisableUnitFiles", "StopUnit", "RestartUnit"]


def unit_state(systemd):
    return [bool(value) for value in systemd.mock_call("GetUnitState", BRIDGE)]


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


@pytest.mark.parametrize("linked", [".local", ".local/share", ".local/share/pravix"])
def test_off_with_a_link_in_the_path_succeeds_and_keeps_the_bridge_off(
        daemon, service, signals, mocks, user_home, linked):
    # The home's owner plants a link to keep UI auto testing on against an "off".
    systemd = mocks.start("systemd", enabled=[BRIDGE], active=[BRIDGE])
    user_folders(*pathlib.Path(linked).parts[:-1])
    (HOME / linked).symlink_to(VICTIM)
    before = snapshot(VICTIM, ROOT_FILE, "/etc/passwd")
    write_settings(DEVELOPER_MODE_ON | {"developermode/uiAutoTestsEnabled": True})
    daemon.start()

    assert service.SetAutoTestUIEnabled(False) is True
    assert peer_calls(systemd, UNIT_METHODS) == [
        ("DisableUnitFiles", [[BRIDGE], False]), ("StopUnit", [BRIDGE, "replace"])]
    assert unit_state(systemd) == [False, False]
    # Nothing was removed through the link, and the link is left to its owner.
    assert snapshot(VICTIM, ROOT_FILE, "/etc/passwd") == before
    assert (HOME / linked).is_symlink()
    assert f'Link in the path of the permissions file, not followed: "{HOME / linked}"' in daemon.log()
    assert signals.of("AutoTestUIEnabledChanged") == [False]
    assert service.IsAutoTestUIEnabled() is False
    assert read_settings()["developermode/uiAutoTestsEnabled"] == "false"
