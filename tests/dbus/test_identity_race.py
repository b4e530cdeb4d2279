"""A caller cannot borrow root's identity by exec'ing a set-user-id program
between sending its request and the daemon looking at it."""

import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import tempfile
import time

import dbus
import pytest

from conftest import CLIENT, USERS, for_all_users, read_settings, system_bus, wait_until, write_settings

CALLER = pathlib.Path(__file__).parent / "race_caller.py"
NOBODY_UID = 65534


def read_json_line(stream, timeout):
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"no line from the caller within {timeout} s (got {line!r})"
        ready, _, _ = select.select([stream], [], [], remaining)
        if ready:
            chunk = os.read(stream.fileno(), 1)
            assert chunk, f"the caller closed its output (got {line!r})"
            line += chunk
    return json.loads(line)


def process_ids(pid):
    """(real uid, effective uid) of a process, from /proc/<pid>/status."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Uid:"):
            real, effective = line.split()[1:3]
            return int(real), int(effective)
    raise AssertionError(f"no Uid line for {pid}")


@pytest.fixture
def setuid_program():
    """A copy of sleep that runs with euid 0, in a folder that nobody may enter."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="devmode-race-", dir="/tmp"))
    folder.chmod(0o755)
    program = folder / "rootsleep"
    shutil.copy("/usr/bin/sleep", program)
    os.chown(program, 0, 0)
    program.chmod(0o4755)
    yield program
    shutil.rmtree(folder)


@pytest.fixture
def gated_firewall(mocks, tmp_path):
    """A firewall plug-in that holds its first "GetIptablesContent" until the
    test opens the gate, and so holds the daemon's loop in a blocking call."""
    busy, release = tmp_path / "firewall-busy", tmp_path / "firewall-release"
    firewall = mocks.start("firewall")
    firewall.add_method("GetIptablesContent", "s", "isas", f"""
open({str(busy)!r}, 'w').close()
deadline = time.monotonic() + 20
while not os.path.exists({str(release)!r}) and time.monotonic() < deadline:
    time.sleep(0.01)
ret = (0, args[0], self.rules)
""")
    firewall.busy, firewall.release = busy, release
    return firewall


def test_caller_that_execs_a_setuid_program_is_still_refused(
        daemon, service, signals, mocks, gated_firewall, setuid_program, capsys):
    mocks.start("passwordmanager")
    mocks.start("usbmoded")
    write_settings({"developermode/enabled": True, "developermode/validationEnabled": False,
                    "internal/initialized": True})
    daemon.start()
    before = read_settings()

    # Root's request holds the daemon inside a blocking call to the firewall.
    busy_request = subprocess.Popen(["/usr/bin/python3", str(CLIENT), "SetRemoteConnectionEnabled", "true"],
                                    stdout=subprocess.PIPE, text=True)
    wait_until(gated_firewall.busy.exists, message="the daemon inside its firewall call")

    caller = subprocess.Popen(
        ["setpriv", *USERS["nobody"], "--", "/usr/bin/python3", str(for_all_users(CALLER)), str(setuid_program),
         "SetValidationEnabled", "true"],
        stdout=subprocess.PIPE)
    try:
        name = read_json_line(caller.stdout, 30)["name"]
        credentials = dbus.Interface(system_bus().get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                     "org.freedesktop.DBus").GetConnectionCredentials(name)
        assert (int(credentials["ProcessID"]), int(credentials["UnixUserID"])) == (caller.pid, NOBODY_UID)

        # The premise: while the daemon still has the request queued, the
        # connection's process runs the set-user-id program with euid 0 and
        # /proc/<pid> belongs to root.
        wait_until(lambda: os.readlink(f"/proc/{caller.pid}/exe") == str(setuid_program),
                   message="the caller's exec")
        assert process_ids(caller.pid) == (NOBODY_UID, 0)
        assert os.stat(f"/proc/{caller.pid}").st_uid == 0
        assert busy_request.poll() is None, "the daemon answered root's request before the exec"

        gated_firewall.release.touch()
        reply = read_json_line(caller.stdout, 60)
        # The set-user-id program was alive and root's the whole time.
        assert os.stat(f"/proc/{caller.pid}").st_uid == 0
    finally:
        caller.send_signal(signal.SIGKILL)
        caller.wait(10)
    assert json.loads(busy_request.communicate(timeout=30)[0]) == {"value": True}

    assert reply == {"reply": "error", "name": "org.qtproject.QtDBus.Error.InternalError",
                     "body": ["Access denied"]}
    assert service.IsValidationEnabled() is False
    assert service.LastError() == 4
    assert signals.of("ValidationEnabledChanged") == []
    after = read_settings()
    assert after == before | {"developermode/remoteConnectionEnabled": "true"}
    assert "Access is not allowed for 0" in daemon.log()
    with capsys.disabled():
        print(f"\nidentity race: caller pid {caller.pid} (uid {NOBODY_UID} at connect, /proc owned by 0 "
              f"when handled) refused: {reply['body'][0]!r}")
