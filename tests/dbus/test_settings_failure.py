"""Requests whose setting cannot be stored, with the settings folder
/var/lib/vestrand read-only or full: a switch-on is undone and fails with
"Failed to store the setting" (LastError 13); a switch-off and a debug move
stay in effect and are stored by the same request once the folder takes it.
A closing change that is not stored keeps the daemon up until it is. Also a
settings file that was lost, or whose lock cannot be taken."""

import os
import pathlib
import shutil
import signal
import subprocess
import time

import dbus
import pytest

from conftest import SETTINGS_FILE, audit_events, read_settings, reset_debug_trees, wait_until, write_settings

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
    sh(f"mount -t tmpfs -o size=64k,mode=755 settings-full {FOLDER}")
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

    # Asked again once the folder takes it: stored, the firewall only looked
    # at (the rule is gone already), nothing announced.
    obstruction.off()
    assert read_settings()["developermode/remoteConnectionEnabled"] == "true"
    mocks["firewall"].clear()
    signals.clear()
    assert service.SetRemoteConnectionEnabled(False) is True
    assert read_settings()["developermode/remoteConnectionEnabled"] == "false"
    assert mocks["firewall"].methods() == ["GetIptablesContent"]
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
    # The service logs the reason, as devmodectl says: the system's own.
    reason = {read_only: "Read-only file system", full: "No space left on device"}[obstruction.obstruct]
    assert reason in daemon.log(), daemon.log()


def test_a_lost_settings_file_still_lets_remote_connection_be_closed(daemon, service, mocks):
    """A reflashed /var reads as developer mode off while port 22 is open."""
    start_remote_peers(mocks)
    mocks["firewall"].mock_call("SetRules", BASE_RULES + [SSH_RULE])
    mocks["passwordmanager"].object.get_dbus_method("setRemoteLoginEnabled", mocks["passwordmanager"].interface)(True)
    daemon.start()
    assert service.IsEnabled() is False

    assert service.SetRemoteConnectionEnabled(False) is True
    assert (firewall_open(mocks), remote_login(mocks)) == (False, False)
    assert service.LastError() == 0
    # Opening still needs developer mode.
    assert refused(service.SetRemoteConnectionEnabled, True) == "Can not make changes while developer mode is disabled"
    assert firewall_open(mocks) is False


@pytest.mark.parametrize("spoil", ["chmod 0777", "chown nobody"])
def test_an_untrusted_settings_folder_still_lets_remote_connection_be_closed(daemon, service, signals, mocks, spoil):
    """Read as blocked with remote connection off, while port 22 is open."""
    start_remote_peers(mocks)
    mocks["firewall"].mock_call("SetRules", BASE_RULES + [SSH_RULE])
    mocks["passwordmanager"].object.get_dbus_method("setRemoteLoginEnabled", mocks["passwordmanager"].interface)(True)
    write_settings(DEVELOPER_MODE_ON | {"developermode/remoteConnectionEnabled": True})
    subprocess.run(f"{spoil} {FOLDER}", shell=True, check=True)
    try:
        daemon.start()
        assert (service.IsEnabled(), service.IsValidationEnabled()) == (False, True)

        assert service.SetRemoteConnectionEnabled(False) is True
        assert (firewall_open(mocks), remote_login(mocks)) == (False, False)
        assert service.LastError() == 0
        assert "Closing although the setting reads off: its settings file was not trusted" in daemon.log()
        # Nothing else passes the blocked service; nothing was announced.
        assert refused(service.SetRemoteConnectionEnabled, True) == "Changes can not be done right now"
        assert refused(service.SetValidationEnabled, False) == "Changes can not be done right now"
        assert signals.of("RemoteConnectionEnabledChanged") == []
    finally:
        subprocess.run(f"chmod 0755 {FOLDER}; chown root {FOLDER}", shell=True, check=True)


@pytest.mark.parametrize("spoil, flag", [
    ("chmod 0777", "true"),        # untrusted: every flag reads closed
    ("true", "garbage"),           # a damaged flag in a trusted file
])
def test_a_door_read_as_closed_is_closed_at_start(daemon, service, mocks, spoil, flag):
    """Port 22 is open behind a flag that cannot be read: the start closes it, no request needed."""
    start_remote_peers(mocks)
    mocks["firewall"].mock_call("SetRules", BASE_RULES + [SSH_RULE])
    mocks["passwordmanager"].object.get_dbus_method("setRemoteLoginEnabled", mocks["passwordmanager"].interface)(True)
    write_settings(DEVELOPER_MODE_ON | {"developermode/remoteConnectionEnabled": flag})
    subprocess.run(f"{spoil} {FOLDER}", shell=True, check=True)
    try:
        daemon.start()
        assert service.IsRemoteConnectionEnabled() is False
        assert (firewall_open(mocks), remote_login(mocks)) == (False, False)
        assert "Closing remote connection, whose setting could not be read" in daemon.log()
        assert service.LastError() == 0
    finally:
        subprocess.run(f"chmod 0755 {FOLDER}", shell=True, check=True)


@pytest.fixture
def lock_folder():
    lock = FOLDER / "vestrand.conf.lock"
    (lock / "entry").mkdir(parents=True)
    yield lock
    shutil.rmtree(lock)


def test_a_folder_at_the_lock_answers_13_at_once(daemon, service, lock_folder):
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()

    started = time.monotonic()
    assert refused(service.SetSilentInstallationEnabled, True) == MESSAGE
    assert time.monotonic() - started < 5
    assert service.LastError() == SETTINGS_WRITE_FAILED
    assert service.IsSilentInstallationEnabled() is False
    assert f'Not writing settings: "{lock_folder}" is a directory' in daemon.log()
    # The main loop is free: a stop request ends the daemon.
    daemon.process.send_signal(signal.SIGTERM)
    assert daemon.wait_exit(10) == 0


def test_a_file_size_limit_fails_the_write_and_ends_nothing(daemon, service):
    """Over RLIMIT_FSIZE the kernel raises SIGXFSZ, whose default ends the process."""
    # A file of a few KiB, as a device maker's provisioning may leave one.
    write_settings(DEVELOPER_MODE_ON | {f"provisioned/entry{number}": "x" * 60 for number in range(64)})
    daemon.start()
    sh(f"prlimit --pid {daemon.pid} --fsize=1024:unlimited")
    assert refused(service.SetSilentInstallationEnabled, True) == MESSAGE
    assert daemon.process.poll() is None
    assert service.LastError() == SETTINGS_WRITE_FAILED
    assert service.IsSilentInstallationEnabled() is False
    # Without the limit the same request is stored.
    sh(f"prlimit --pid {daemon.pid} --fsize=unlimited:unlimited")
    assert service.SetSilentInstallationEnabled(True) is True
    assert read_settings()["developermode/silentInstallationEnabled"] == "true"


def close_remote_connection(mocks, service):
    start_remote_peers(mocks)
    mocks["firewall"].mock_call("SetRules", BASE_RULES + [SSH_RULE])
    return lambda: service.SetRemoteConnectionEnabled(False), "developermode/remoteConnectionEnabled", "false"


def block(mocks, service):
    return lambda: service.SetBlocked(True), "developermode/serviceBlocked", "true"


@pytest.mark.parametrize("change", [block, close_remote_connection], ids=["block", "remote connection off"])
def test_a_closing_change_not_stored_keeps_the_daemon_up_until_stored(daemon, service, mocks, change):
    """Under libfaketime: ten device minutes pass in ten seconds."""
    request, key, value = change(mocks, service)
    write_settings(DEVELOPER_MODE_ON | {"developermode/remoteConnectionEnabled": True})
    stored = read_settings()
    # The daemon's claim on the folder would keep a mount made before it busy.
    daemon.start(faketime=True)
    obstruction = Obstruction(read_only)
    obstruction.on()
    try:
        with pytest.raises(dbus.exceptions.DBusException) as error:
            request()
        assert error.value.get_dbus_message() == MESSAGE
        # Twenty device minutes on a read-only folder: still up, still trying.
        time.sleep(20)
        assert daemon.process.poll() is None
        assert read_settings() == stored
    finally:
        obstruction.off()
    # The next try, within a device minute, stores it; then the idle end comes.
    wait_until(lambda: read_settings().get(key) == value, timeout=10, message=f"{key}={value} stored")
    stored_at = time.monotonic()
    assert daemon.wait_exit(60) == 0
    assert 5 < time.monotonic() - stored_at < 30


def test_damaged_flags_open_nothing_and_stay_until_a_request_stores_their_key(daemon, service, mocks):
    start_remote_peers(mocks)
    damaged = {"developermode/enabled": "fa", "developermode/remoteConnectionEnabled": "tru"}
    write_settings(DEVELOPER_MODE_ON | damaged | {"developermode/validationEnabled": "No",
                                                  "developermode/silentInstallationEnabled": "1",
                                                  "developermode/serviceBlocked": "false"})
    daemon.start()
    assert (service.IsEnabled(), service.IsRemoteConnectionEnabled(), service.IsValidationEnabled()) == (False, False, False)
    log = daemon.log()
    for key in ["enabled", "remoteConnectionEnabled"]:
        assert f"Damaged setting developermode/{key} read as false" in log
    # The usual spellings read as meant.
    assert "validationEnabled read as" not in log and "silentInstallationEnabled read as" not in log

    # An admitted request writes nothing of the damaged keys.
    service.SetBlocked(False)
    assert {key: value for key, value in read_settings().items() if key in damaged} == damaged
    # A request for the key stores it: the door closes, the flag is clean.
    assert service.SetRemoteConnectionEnabled(False) is True
    assert read_settings()["developermode/remoteConnectionEnabled"] == "false"
    assert read_settings()["developermode/enabled"] == "fa"


VICTIM = pathlib.Path("/run/victim.conf")


def plant_link():
    VICTIM.write_text("secret\n")
    VICTIM.chmod(0o600)
    SETTINGS_FILE.symlink_to(VICTIM)
    return "a symbolic link"


def plant_foreign_file():
    write_settings(DEVELOPER_MODE_ON | {"developermode/remoteConnectionEnabled": True})
    os.chown(SETTINGS_FILE, 65534, 65534)
    SETTINGS_FILE.chmod(0o666)
    return "owned by user 65534"


@pytest.mark.parametrize("plant", [plant_link, plant_foreign_file], ids=["link", "another user's file"])
def test_a_settings_file_root_does_not_own_alone_is_replaced_by_the_first_write(daemon, service, mocks, plant):
    mocks.start("devicelock", state=0)
    FOLDER.mkdir(parents=True, exist_ok=True)
    found = plant()
    before = SETTINGS_FILE.lstat()
    try:
        daemon.start()
        # Read as damaged: nothing on, the service blocked until a privileged
        # unblock. Nothing is written at start-up, the first-run step included.
        assert (service.IsEnabled(), service.IsValidationEnabled()) == (False, True)
        assert f'Not reading settings: "{SETTINGS_FILE}" is {found}' in daemon.log()
        assert "Replacing settings file" not in daemon.log()
        assert SETTINGS_FILE.lstat() == before
        # A block in place writes nothing either; the unblock is the first write.
        service.SetBlocked(True)
        assert SETTINGS_FILE.lstat() == before
        service.SetBlocked(False)
        assert f'Replacing settings file: "{SETTINGS_FILE}" was {found}' in daemon.log()
        if VICTIM.exists():
            assert VICTIM.read_text() == "secret\n"
        info = SETTINGS_FILE.lstat()
        assert (oct(info.st_mode), info.st_uid) == (oct(0o100644), 0)
        assert read_settings()["developermode/serviceBlocked"] == "false"
    finally:
        VICTIM.unlink(missing_ok=True)
        if SETTINGS_FILE.is_symlink():
            SETTINGS_FILE.unlink()
