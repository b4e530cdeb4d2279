"""A caller cannot borrow root's identity, or the "privileged" group, by
exec'ing a set-user-id or set-group-id program between sending its request and
the daemon looking at it; a member of "privileged" who makes the group its
effective one the same way still passes."""

import json
import grp
import os
import pathlib
import pwd
import select
import shutil
import signal
import subprocess
import tempfile
import time

import dbus
import pytest

from conftest import CLIENT, for_all_users, read_settings, system_bus, wait_until, write_settings

# What root's remote connection request leaves in the settings file: the
# flag, and the record of the change, cleared again.
REMOTE_ON = {"developermode/remoteConnectionEnabled": "true", "changing/remoteConnectionEnabled": "false"}

CALLER = pathlib.Path(__file__).parent / "race_caller.py"
NOBODY_UID = 65534
NOGROUP_GID = 65534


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
    """((real uid, real gid), (effective uid, effective gid)) of a process, from /proc/<pid>/status."""
    fields = dict(line.split(":", 1) for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines())
    uids, gids = fields["Uid"].split(), fields["Gid"].split()
    return (int(uids[0]), int(gids[0])), (int(uids[1]), int(gids[1]))


def proc_owner(pid):
    info = os.stat(f"/proc/{pid}")
    return info.st_uid, info.st_gid


# The program the caller execs: a copy of sleep owned by root and this group,
# with this mode; the supplementary groups the caller (nobody:nogroup) has when
# it connects; the effective user and group the program runs with; and
# whether the request is accepted.
BORROWED = {
    "set-user-id root": dict(
        group="root", mode=0o4755, groups=[], effective=("root", "nogroup"), accepted=False),
    "set-group-id privileged": dict(
        group="privileged", mode=0o2755, groups=[], effective=("nobody", "privileged"), accepted=False),
    "set-group-id privileged, caller a member of privileged": dict(
        group="privileged", mode=0o2755, groups=["privileged"], effective=("nobody", "privileged"),
        accepted=True),
}


@pytest.fixture(params=list(BORROWED))
def borrowed(request):
    """The row, with the program (in a folder that nobody may enter but not
    write), the caller's supplementary group ids and the effective ids (uid,
    gid) the program gives."""
    row = dict(BORROWED[request.param])
    folder = pathlib.Path(tempfile.mkdtemp(prefix="devmode-race-", dir="/tmp"))
    folder.chmod(0o755)
    program = folder / "borrowedsleep"
    shutil.copy("/usr/bin/sleep", program)
    os.chown(program, 0, grp.getgrnam(row["group"]).gr_gid)
    program.chmod(row["mode"])
    user, group = row["effective"]
    row.update(program=program, effective=(pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid),
               setpriv=["--reuid=nobody", "--regid=nogroup",
                        "--groups=" + ",".join(row["groups"]) if row["groups"] else "--clear-groups"],
               groups=[grp.getgrnam(name).gr_gid for name in row["groups"]])
    yield row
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


def test_a_caller_is_judged_by_the_identity_it_connected_with(
        daemon, service, signals, mocks, gated_firewall, borrowed, capsys):
    program, effective = borrowed["program"], borrowed["effective"]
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
        ["setpriv", *borrowed["setpriv"], "--", "/usr/bin/python3", str(for_all_users(CALLER)), str(program),
         "SetValidationEnabled", "true"],
        stdout=subprocess.PIPE)
    try:
        name = read_json_line(caller.stdout, 30)["name"]
        credentials = dbus.Interface(system_bus().get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                     "org.freedesktop.DBus").GetConnectionCredentials(name)
        assert (int(credentials["ProcessID"]), int(credentials["UnixUserID"]),
                sorted(int(group) for group in credentials["UnixGroupIDs"])) == (
                    caller.pid, NOBODY_UID, sorted([NOGROUP_GID, *borrowed["groups"]]))

        # The premise: while the daemon still has the request queued, the
        # connection's process runs the borrowed program with the borrowed
        # effective id, and /proc/<pid> shows it.
        wait_until(lambda: os.readlink(f"/proc/{caller.pid}/exe") == str(program),
                   message="the caller's exec")
        assert process_ids(caller.pid) == ((NOBODY_UID, NOGROUP_GID), effective)
        assert proc_owner(caller.pid) == effective
        assert busy_request.poll() is None, "the daemon answered root's request before the exec"

        gated_firewall.release.touch()
        reply = read_json_line(caller.stdout, 60)
        # The borrowed program was alive and its identity in place the whole time.
        assert proc_owner(caller.pid) == effective
    finally:
        caller.send_signal(signal.SIGKILL)
        caller.wait(10)
    assert json.loads(busy_request.communicate(timeout=30)[0]) == {"value": True}

    if borrowed["accepted"]:
        assert reply == {"reply": "return", "body": [True]}
        assert service.IsValidationEnabled() is True
        assert signals.of("ValidationEnabledChanged") == [True]
        assert read_settings() == before | REMOTE_ON | {"developermode/validationEnabled": "true"}
    else:
        assert reply == {"reply": "error", "name": "org.qtproject.QtDBus.Error.InternalError",
                         "body": ["Access denied"]}
        assert service.IsValidationEnabled() is False
        assert service.LastError() == 4
        assert signals.of("ValidationEnabledChanged") == []
        assert read_settings() == before | REMOTE_ON
        assert "Access is not allowed for 0" in daemon.log()
    with capsys.disabled():
        print(f"\nidentity race: caller pid {caller.pid} ({NOBODY_UID}:{NOGROUP_GID}, groups {borrowed['groups']} "
              f"at connect, /proc/<pid> {effective[0]}:{effective[1]} when handled): {reply['body'][0]!r}")
