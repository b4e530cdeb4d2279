"""Seeded random messages from root and from an unprivileged user: the daemon
answers every call, keeps serving, and its state stays consistent.

DEVMODE_FUZZ_SEED repeats a run; the seed is printed either way.
"""

import collections
import json
import os
import pathlib
import random
import subprocess

import pytest
from jeepney import DBusAddress, HeaderFields, MatchRule, MessageType, message_bus, new_method_call
from jeepney.io.blocking import open_dbus_connection

from conftest import USERS, for_all_users, read_settings, wait_until, write_settings
from fuzzmessages import INTERFACE, SERVICE, SET_MEMBERS, Fuzz, expects_reply

ROOT_MESSAGES = 8000
NOBODY_MESSAGES = 8000
CHECK_EVERY = 25
FUZZ_CLIENT = pathlib.Path(__file__).parent / "fuzz_client.py"
FUZZ_MESSAGES = pathlib.Path(__file__).parent / "fuzzmessages.py"

ENABLED = "developermode/enabled"
BLOCKED = "developermode/serviceBlocked"
USB_KEYS = {"internal/usbDevMode", "internal/usbDevModeConfig"}
# Records of changes under way, cleared again by the end of a request.
RECORDS = {"changing/remoteConnectionEnabled", "changing/uiAutoTestsEnabled", "changing/serviceBlocked"}
# The settings keys an accepted request may change: its own and its record,
# and those that the USB mode control writes when remote login follows.
CHANGED_BY = {
    "SetEnabled": {ENABLED},
    "SetRemoteConnectionEnabled": {"developermode/remoteConnectionEnabled", "changing/remoteConnectionEnabled"}
    | USB_KEYS,
    "SetValidationEnabled": {"developermode/validationEnabled"},
    "SetSilentInstallationEnabled": {"developermode/silentInstallationEnabled"},
    "SetHomeDebugEnabled": {"developermode/homeDebugEnabled"},
    "SetAutoTestUIEnabled": {"developermode/uiAutoTestsEnabled", "changing/uiAutoTestsEnabled"},
    "SetBlocked": {BLOCKED, "changing/serviceBlocked"} | USB_KEYS,
}
GETTERS = [("IsEnabled", ENABLED), ("IsRemoteConnectionEnabled", "developermode/remoteConnectionEnabled"),
           ("IsValidationEnabled", "developermode/validationEnabled"),
           ("IsSilentInstallationEnabled", "developermode/silentInstallationEnabled"),
           ("IsHomeDebugEnabled", "developermode/homeDebugEnabled"),
           ("IsAutoTestUIEnabled", "developermode/uiAutoTestsEnabled")]
MASKED = [False, False, True, False, False, False]


def flag(settings, key):
    return settings.get(key) == "true"


class RootDriver:
    """Sends one message at a time as root and checks the state after each."""

    def __init__(self, seed):
        self.fuzz = Fuzz(seed)
        self.connection = open_dbus_connection(bus="SYSTEM")
        rule = MatchRule(type="signal", interface=INTERFACE, path="/")
        self.connection.send_and_get_reply(message_bus.AddMatch(rule))
        self.signals = collections.deque(maxlen=100000)
        self.signal_filter = self.connection.filter(rule, queue=self.signals)
        self.sent = collections.Counter()
        self.replies = collections.Counter()
        self.accepted = collections.Counter()
        self.settings_changes = 0
        self.checkpoints = 0

    def call(self, member, signature=None, body=()):
        message = new_method_call(DBusAddress("/", bus_name=SERVICE, interface=INTERFACE), member, signature, body)
        reply = self.connection.send_and_get_reply(message, timeout=60)
        assert reply.header.message_type == MessageType.method_return, (member, reply.body)
        return reply.body

    def step(self):
        before = read_settings()
        kind, member, message = self.fuzz.message()
        self.sent[kind] += 1
        accepted = False
        if expects_reply(message):
            reply = self.connection.send_and_get_reply(message, timeout=60)
            if reply.header.message_type == MessageType.error:
                self.replies[reply.header.fields[HeaderFields.error_name]] += 1
            else:
                self.replies["method return"] += 1
                accepted = member in SET_MEMBERS and kind in ("valid", "no-interface")
        else:
            self.connection.send(message)
        if accepted:
            self.accepted[member] += 1
            enabled = message.body[0]
            if member == "SetHomeDebugEnabled" and enabled != flag(before, "developermode/homeDebugEnabled"):
                self.wait_for_signal("HomeDebugEnabledChanged")
        after = read_settings()
        changed = {key for key in before.keys() | after.keys() if before.get(key) != after.get(key)}
        allowed = CHANGED_BY[member] if accepted else set()
        assert changed <= allowed, f"{kind} {member}{message.body!r:.200} changed {changed}"
        for key in changed - USB_KEYS - RECORDS:
            assert after[key] == str(message.body[0]).lower(), (member, message.body, key, after[key])
        assert all(after.get(key, "false") == "false" for key in RECORDS), after
        self.settings_changes += bool(changed)
        assert after.get(ENABLED) == "true", f"developer mode disabled by {kind} {member}"

    def wait_for_signal(self, member):
        while True:
            signal = self.connection.recv_until_filtered(self.signals, timeout=60)
            if signal.header.fields[HeaderFields.member] == member:
                return

    def checkpoint(self):
        """The getters against the settings file: masked while blocked,
        the stored flags otherwise."""
        settings = read_settings()
        answers = [self.call(getter)[0] for getter, _ in GETTERS]
        expected = MASKED if flag(settings, BLOCKED) else [flag(settings, key) for _, key in GETTERS]
        assert answers == expected, f"getters {answers} with settings {settings}"
        assert 0 <= self.call("LastError")[0] <= 12
        self.checkpoints += 1


@pytest.fixture
def peers(mocks):
    for name in ("devicelock", "firewall", "passwordmanager", "usbmoded", "systemd"):
        mocks.start(name)


def test_fuzzed_messages_are_all_answered_and_change_nothing_they_should_not(daemon, peers, capsys):
    seed = int(os.environ.get("DEVMODE_FUZZ_SEED", random.randrange(2**32)))
    with capsys.disabled():
        print(f"\nfuzz seed {seed} (DEVMODE_FUZZ_SEED={seed} repeats this run)")
    write_settings({ENABLED: True, "internal/initialized": True})
    daemon.start()

    nobody = subprocess.Popen(
        ["setpriv", *USERS["nobody"], "--", "/usr/bin/python3", str(for_all_users(FUZZ_CLIENT, FUZZ_MESSAGES)),
         str(seed + 1), str(NOBODY_MESSAGES)], stdout=subprocess.PIPE, text=True)
    root = RootDriver(seed)
    try:
        for number in range(ROOT_MESSAGES):
            root.step()
            if number % CHECK_EVERY == 0:
                root.checkpoint()
        output, _ = nobody.communicate(timeout=600)
    finally:
        nobody.kill()
    unprivileged = json.loads(output)
    root.checkpoint()

    # Still the same process, still serving, still accepting root's requests.
    assert daemon.process.poll() is None
    silent = flag(read_settings(), "developermode/silentInstallationEnabled")
    if flag(read_settings(), BLOCKED):
        root.call("SetBlocked", "b", (False,))
    assert root.call("SetSilentInstallationEnabled", "b", (not silent,)) == (True,)
    assert flag(read_settings(), "developermode/silentInstallationEnabled") is not silent

    assert unprivileged["unanswered"] == 0
    assert unprivileged["accepted"] == []
    with capsys.disabled():
        print(f"fuzz root: {ROOT_MESSAGES} messages {dict(root.sent)}; replies {dict(root.replies)}; "
              f"accepted {dict(root.accepted)}; {root.settings_changes} settings changes; "
              f"{root.checkpoints} state checks")
        print(f"fuzz nobody: {NOBODY_MESSAGES} messages {unprivileged['sent']}; replies {unprivileged['replies']}; "
              f"accepted 0; unanswered 0")


# Run as nobody: announces "unlocked" in the device lock's name, to all and
# to the daemon alone.
FORGE_UNLOCK = """
from jeepney import DBusAddress, HeaderFields, new_method_call, new_signal
from jeepney.io.blocking import open_dbus_connection
connection = open_dbus_connection(bus="SYSTEM")
lock = DBusAddress("/zorvex/AuthService/Devlock", interface="zorvex.AuthService.Devlock")
for destination in (None, "zorvex.developermode"):
    message = new_signal(lock, "StateChanged", "i", (0,))
    if destination:
        message.header.fields[HeaderFields.destination] = destination
    connection.send(message)
# The daemon has read both before it answers this.
connection.send_and_get_reply(new_method_call(DBusAddress("/", bus_name="zorvex.developermode",
                                                          interface="zorvex.developermode"), "IsEnabled"))
"""


def test_a_forged_unlock_announcement_does_not_resume_an_unblock(daemon, service, mocks):
    lock = mocks.start("devicelock", state=1)
    write_settings({ENABLED: True, BLOCKED: True, "internal/initialized": True})
    daemon.start()
    assert service.SetBlocked(False) is None
    assert "Delaying unblock until device is unlocked" in daemon.log()

    subprocess.run(["setpriv", *USERS["nobody"], "--", "/usr/bin/python3", "-c",
                    FORGE_UNLOCK], check=True)
    assert service.IsEnabled() is False
    assert flag(read_settings(), BLOCKED)

    # The device lock service's own announcement does it.
    lock.mock_call("SetState", 0)
    wait_until(service.IsEnabled, message="the unblock")
    assert not flag(read_settings(), BLOCKED)
