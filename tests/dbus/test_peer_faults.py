"""Every call the daemon makes to a peer, answered badly: with an error, a
value of the wrong type, the wrong number of values, by no one (the name has
no owner), or only after the 25 s reply time-out. Each row checks the reply
of the request, LastError, the state and the log line, and that the daemon
serves again afterwards.

The modules' own tests (tests/unit) read each answer against the module
alone; here the whole daemon answers the request. "No owner" is tried on the
first call a request makes to a peer: a later call to the same name gets the
same error reply from the bus. Time-out rows run the daemon under libfaketime
with a peer that hangs for longer than the reply time-out; while it hangs,
every further call to it times out too.
"""

import pathlib
import shutil

import dbus
import pytest

from conftest import ERROR_NAME, read_settings, write_settings

# Time-out rows: the daemon's clock runs 30 times as fast, so its 25 s reply
# time-out passes in 0.83 s while the other peers have that long to answer;
# a hung peer sleeps longer than three time-outs in a row.
FAKETIME_SPEED = "+0 x30"
HANG = 3.5
KEY_FOLDER = pathlib.Path("/usr/share/package-signatures/developer-mode")
KEY_DATABASE = pathlib.Path("/var/lib/package-signatures")
SSH_RULE = "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"
REMOTE = "developer-mode-remote;1.2;noarch;devel"
INSTALLED = {"packages": [[1, REMOTE, "Remote access for developers"]]}
DEVELOPER_MODE_ON = {"developermode/enabled": True, "internal/initialized": True}
REMEMBERED_USB_MODES = {"internal/usbDevMode": True, "internal/usbDevModeConfig": True}

PEER_NAMES = {"devicelock": "zorvex.AuthService", "firewall": "net.connman",
              "passwordmanager": "org.nemo.passwordmanager", "usbmoded": "com.meego.usb_moded",
              "systemd": "org.freedesktop.systemd1", "ssu": "org.nemo.ssu"}
# What the daemon sees of each answer, as the text its log line quotes.
ANSWER_TEXT = {
    "error": '"{method} failed on the device"',
    "wrong type": '""',
    "wrong count": '""',
    "no owner": '"The name {service} was not provided by any .service files"',
    "time-out": '"Did not receive a reply',
}
ERROR_NAMES = {"error": '"org.example.Error.Failed"', "no owner": '"org.freedesktop.DBus.Error.ServiceUnknown"',
               "time-out": '"org.freedesktop.DBus.Error.NoReply"'}

# The requests that make the calls, each on a device laid out for it.
SCENARIOS = {
    "remote on": dict(
        settings=DEVELOPER_MODE_ON, request=("SetRemoteConnectionEnabled", True),
        peers={"firewall": {}, "passwordmanager": {}, "usbmoded": {"hidden": ["developer_mode"]}}),
    "restore remembered modes": dict(
        settings=DEVELOPER_MODE_ON | REMEMBERED_USB_MODES, request=("SetRemoteConnectionEnabled", True),
        peers={"firewall": {}, "passwordmanager": {}, "usbmoded": {"hidden": ["developer_mode"]}}),
    "remote off": dict(
        settings=DEVELOPER_MODE_ON | {"developermode/remoteConnectionEnabled": True},
        request=("SetRemoteConnectionEnabled", False),
        peers={"firewall": {"rules": [SSH_RULE]}, "passwordmanager": {"remote_login": True},
               "usbmoded": {"mode": "developer_mode", "config": "developer_mode"}}),
    "auto test on": dict(
        settings=DEVELOPER_MODE_ON, request=("SetAutoTestUIEnabled", True), peers={"systemd": {}}),
    "auto test off": dict(
        settings=DEVELOPER_MODE_ON | {"developermode/uiAutoTestsEnabled": True},
        request=("SetAutoTestUIEnabled", False),
        peers={"systemd": {"enabled": ["pravix-bridge.service"], "active": ["pravix-bridge.service"]}}),
    "unblock": dict(
        settings=DEVELOPER_MODE_ON | {"developermode/serviceBlocked": True}, request=("SetBlocked", False),
        peers={"devicelock": {}}),
    "enable": dict(
        settings={"internal/initialized": True}, request=("SetEnabled", True),
        peers={"systemd": {}, "packagekit": {"Resolve": [INSTALLED]}}),
    "enable after a refresh": dict(
        settings={"internal/initialized": True}, request=("SetEnabled", True),
        peers={"systemd": {}, "ssu": {"release": ["adaptation"]}, "packagekit": {"Resolve": [{}, INSTALLED]}}),
}


class Outcome:
    """What a request gives: its reply, LastError, a getter's value, the log
    lines (templates of ANSWER_TEXT) and calls the peers received."""

    def __init__(self, reply, code, getter, log=(), calls=None):
        self.reply, self.code, self.getter, self.log, self.calls = reply, code, getter, list(log), calls or {}


def remote_failed(code, direction, log=(), calls=None):
    message = {6: "Failed to allow remote connections", 7: "Failed to enable remote login"}[code]
    controller_line = {6: f"devmode: Failed to {'allow' if direction else 'prohibit'} remote login",
                       7: f"devmode: Failed to {'enable' if direction else 'disable'} remote login service"}[code]
    return Outcome(("error", message), code, ("IsRemoteConnectionEnabled", not direction),
                   [*log, controller_line], calls)


def switched_back(direction):
    """The password manager asked for the change and then for its reverse."""
    return {"passwordmanager": [("setRemoteLoginEnabled", [direction]), ("setRemoteLoginEnabled", [not direction])]}


REMOTE_ON_DONE = Outcome(("value", True), 0, ("IsRemoteConnectionEnabled", True))
REMOTE_OFF_DONE = Outcome(("value", True), 0, ("IsRemoteConnectionEnabled", False))
UNIT_FAILED = "Failed to change ui auto test service state"
UNIT_LOG = ['devmode.system: Error reply {name} {text}']
ENABLED = Outcome(("value", True), 0, ("IsEnabled", True))
KEYS_REFUSED = Outcome(("error", "Failed to add public keys to the trusted ones"), 10, ("IsEnabled", False))


class Call:
    """One peer call: the request that makes it, how to answer it, and what
    the daemon makes of each answer."""

    def __init__(self, scenario, peer, method, in_signature, reply, wrong_type, failure, success=None,
                 tolerated=(), no_owner=False, slow_failure=None, short_failure=None, typed_failure=None):
        self.scenario, self.peer, self.method, self.in_signature = scenario, peer, method, in_signature
        self.reply = reply            # (out signature, code) of a proper answer
        self.wrong_type = wrong_type  # (out signature, code) of a value of another type
        self.failure, self.success = failure, success
        self.tolerated = tolerated    # bad answers the daemon still takes for success
        self.no_owner = no_owner
        self.slow_failure = slow_failure or failure    # when the hung peer fails later calls too
        self.short_failure = short_failure or failure  # when the reply lacks values
        self.typed_failure = typed_failure or failure  # when the value is of another type

    def answers(self):
        return ["error", "wrong type", "wrong count"] + (["no owner"] if self.no_owner else []) + ["time-out"]

    def outcome(self, answer):
        if answer in self.tolerated:
            return self.success
        return {"time-out": self.slow_failure, "wrong count": self.short_failure,
                "wrong type": self.typed_failure}.get(answer, self.failure)

    def code(self, answer):
        """(out signature, python body) of the mock's answer."""
        if answer == "error":
            return "", (f"raise dbus.exceptions.DBusException({self.method + ' failed on the device'!r}, "
                        "name='org.example.Error.Failed')")
        if answer == "wrong type":
            return self.wrong_type
        if answer == "wrong count":
            return "", ""
        signature, body = self.reply
        return signature, f"time.sleep({HANG})\n{body}"


CALLS = [
    Call("unblock", "devicelock", "GetState", "", ("i", "ret = 0"), ("s", "ret = '0'"), no_owner=True,
         failure=Outcome(("value", None), 0, ("IsEnabled", False),
                         ['devmode.system: DBus call to devicelock failed {text}',
                          "devmode: Delaying unblock until device is unlocked"]),
         # A reply that is no error is told by the types it carried.
         typed_failure=Outcome(("value", None), 0, ("IsEnabled", False),
                               ['devmode.system: DBus call to devicelock failed, reply of type "s"',
                                "devmode: Delaying unblock until device is unlocked"]),
         short_failure=Outcome(("value", None), 0, ("IsEnabled", False),
                               ['devmode.system: DBus call to devicelock failed, reply of type ""',
                                "devmode: Delaying unblock until device is unlocked"])),
    Call("remote on", "firewall", "GetIptablesContent", "s", ("isas", "ret = (0, args[0], [])"),
         ("sss", "ret = ('0', args[0], 'no list')"), no_owner=True, tolerated=("wrong type",),
         success=REMOTE_ON_DONE,
         failure=remote_failed(6, True, ['devmode.system: DBus call to iptables failed {text}']),
         short_failure=remote_failed(6, True, ["devmode.system: Iptables error 0"])),
    Call("remote on", "firewall", "RulePort", "sssqquq", ("q", "ret = 0"), ("u", "ret = 0"),
         failure=remote_failed(6, True, ['devmode.system: DBus call to iptables failed {text}'])),
    Call("remote on", "passwordmanager", "setRemoteLoginEnabled", "b", ("", ""), ("s", "ret = 'yes'"),
         no_owner=True, tolerated=("wrong type", "wrong count"), success=REMOTE_ON_DONE,
         failure=remote_failed(7, True, ['devmode.system: DBus call to password manager failed {text}'])),
    Call("remote on", "usbmoded", "unhide_mode", "s", ("s", "ret = args[0]"), ("i", "ret = 0"), no_owner=True,
         failure=remote_failed(7, True, ['devmode.system: Failed to update available modes {text}'],
                               switched_back(True))),
    # Restoring the remembered modes: a failure is logged and passed over,
    # unless the hung peer cannot make the mode available either.
    Call("restore remembered modes", "usbmoded", "set_mode", "s", ("s", "ret = args[0]"), ("i", "ret = 0"),
         failure=Outcome(("value", True), 0, ("IsRemoteConnectionEnabled", True),
                         ['devmode.system: Failed to change current usb mode {text}']),
         slow_failure=remote_failed(7, True, ['devmode.system: Failed to change current usb mode {text}',
                                              'devmode.system: Failed to change default usb mode {text}',
                                              'devmode.system: Failed to update available modes {text}'],
                                    switched_back(True))),
    Call("restore remembered modes", "usbmoded", "set_config", "s", ("s", "ret = args[0]"), ("i", "ret = 0"),
         failure=Outcome(("value", True), 0, ("IsRemoteConnectionEnabled", True),
                         ['devmode.system: Failed to change default usb mode {text}']),
         slow_failure=remote_failed(7, True, ['devmode.system: Failed to change default usb mode {text}',
                                              'devmode.system: Failed to update available modes {text}'],
                                    switched_back(True))),
    Call("remote off", "usbmoded", "get_target_state", "", ("s", "ret = 'developer_mode'"), ("i", "ret = 0"),
         no_owner=True,
         failure=remote_failed(7, False, ["devmode.system: Failed to get usb modes"], switched_back(False))),
    Call("remote off", "usbmoded", "get_config", "", ("s", "ret = 'developer_mode'"), ("i", "ret = 0"),
         failure=remote_failed(7, False, ["devmode.system: Failed to get usb modes"], switched_back(False))),
    Call("remote off", "usbmoded", "set_mode", "s", ("s", "ret = args[0]"), ("i", "ret = 0"),
         failure=remote_failed(7, False, ['devmode.system: Failed to change current usb mode {text}'],
                               switched_back(False))),
    Call("remote off", "usbmoded", "set_config", "s", ("s", "ret = args[0]"), ("i", "ret = 0"),
         failure=remote_failed(7, False, ['devmode.system: Failed to change default usb mode {text}'],
                               switched_back(False))),
    Call("remote off", "usbmoded", "hide_mode", "s", ("s", "ret = args[0]"), ("i", "ret = 0"),
         failure=remote_failed(7, False, ['devmode.system: Failed to update available modes {text}'],
                               switched_back(False))),
    Call("auto test on", "systemd", "EnableUnitFiles", "asbb", ("ba(sss)", "ret = (True, [])"), ("s", "ret = 'ok'"),
         no_owner=True, tolerated=("wrong type", "wrong count"),
         success=Outcome(("value", True), 0, ("IsAutoTestUIEnabled", True)),
         failure=Outcome(("error", UNIT_FAILED), 11, ("IsAutoTestUIEnabled", False), UNIT_LOG)),
    Call("auto test on", "systemd", "StartUnit", "ss", ("o", "ret = '/job/1'"), ("s", "ret = 'ok'"),
         tolerated=("wrong type", "wrong count"),
         success=Outcome(("value", True), 0, ("IsAutoTestUIEnabled", True)),
         failure=Outcome(("error", UNIT_FAILED), 11, ("IsAutoTestUIEnabled", False), UNIT_LOG)),
    Call("auto test off", "systemd", "DisableUnitFiles", "asb", ("a(sss)", "ret = []"), ("s", "ret = 'ok'"),
         no_owner=True, tolerated=("wrong type", "wrong count"),
         success=Outcome(("value", True), 0, ("IsAutoTestUIEnabled", False)),
         failure=Outcome(("error", UNIT_FAILED), 11, ("IsAutoTestUIEnabled", True), UNIT_LOG)),
    Call("auto test off", "systemd", "StopUnit", "ss", ("o", "ret = '/job/1'"), ("s", "ret = 'ok'"),
         tolerated=("wrong type", "wrong count"),
         success=Outcome(("value", True), 0, ("IsAutoTestUIEnabled", False)),
         failure=Outcome(("error", UNIT_FAILED), 11, ("IsAutoTestUIEnabled", True), UNIT_LOG)),
    # Key trust logs nothing; the controller reports the failure by its code.
    Call("enable", "systemd", "RestartUnit", "ss", ("o", "ret = '/job/1'"), ("s", "ret = 'ok'"),
         no_owner=True, tolerated=("wrong type", "wrong count"), success=ENABLED, failure=KEYS_REFUSED),
    # The device mode or repository list cannot be read: PackageKit picks the
    # repositories (RefreshCache), and the second resolve finds the package.
    Call("enable after a refresh", "ssu", "deviceMode", "", ("i", "ret = 4"), ("u", "ret = 4"),
         no_owner=True,
         failure=Outcome(("value", True), 0, ("IsEnabled", True), ["devmode.system: Failed to get device mode"],
                         {"packagekit": "RefreshCache"})),
    Call("enable after a refresh", "ssu", "listRepos", "b",
         ("a(ssa{sv})", "ret = [('adaptation', '', {})]"), ("as", "ret = ['adaptation']"),
         failure=Outcome(("value", True), 0, ("IsEnabled", True), ["devmode.system: Failed to get repositories"],
                         {"packagekit": "RefreshCache"})),
]
ROWS = [pytest.param(call, answer, id=f"{call.scenario.split(',')[0]}:{call.method}:{answer}".replace(" ", "-"))
        for call in CALLS for answer in call.answers()]


@pytest.fixture(autouse=True)
def key_folders():
    """The developer-mode signing keys that the image ships; a fresh database."""
    shutil.rmtree(KEY_DATABASE, ignore_errors=True)
    KEY_FOLDER.mkdir(parents=True, exist_ok=True)
    (KEY_FOLDER / "devel.key").write_text("developer mode signing key\n")
    yield
    shutil.rmtree(KEY_FOLDER, ignore_errors=True)


@pytest.fixture(scope="module", autouse=True)
def report(request):
    yield
    failed = len(request.config.pluginmanager.get_plugin("terminalreporter").stats.get("failed", []))
    with request.config.pluginmanager.get_plugin("capturemanager").global_and_fixture_disabled():
        print(f"\npeer faults: {len(ROWS)} rows ({len(CALLS)} peer calls x their answers), "
              f"{len(ROWS) - failed} answered as the daemon promises for that call")


def request(service, method, value):
    try:
        return ("value", getattr(service, method)(value))
    except dbus.exceptions.DBusException as error:
        assert error.get_dbus_name() == ERROR_NAME
        return ("error", error.get_dbus_message())


@pytest.mark.parametrize("call,answer", ROWS)
def test_a_misbehaving_peer_gets_the_answer_promised_for_that_call(daemon, service, signals, mocks, call, answer):
    scenario = SCENARIOS[call.scenario]
    write_settings(scenario["settings"])
    for name, parameters in scenario["peers"].items():
        if not (answer == "no owner" and name == call.peer):
            mocks.start(name, **parameters)
    if answer != "no owner":
        out_signature, code = call.code(answer)
        mocks[call.peer].add_method(call.method, call.in_signature, out_signature, code)
    daemon.start(faketime=answer == "time-out", env={"FAKETIME": FAKETIME_SPEED} if answer == "time-out" else None)

    method, value = scenario["request"]
    reply = request(service, method, value)
    if method == "SetEnabled" and reply == ("value", True):
        signals.wait_for("EnabledChanged")
    if answer == "time-out":
        # Back from its hang, the peer answers the calls it got meanwhile.
        mocks[call.peer].calls()

    expected = call.outcome(answer)
    assert reply == expected.reply
    assert service.LastError() == expected.code
    getter, value = expected.getter
    assert getattr(service, getter)() is value
    text = ANSWER_TEXT[answer].format(method=call.method, service=PEER_NAMES[call.peer])
    log = daemon.log()
    for line in expected.log:
        assert line.format(text=text, name=ERROR_NAMES.get(answer)) in log
    for peer, calls in expected.calls.items():
        if isinstance(calls, str):
            assert calls in mocks[peer].methods()
        else:
            assert mocks[peer].calls("setRemoteLoginEnabled") == calls

    # Serving again: a request that needs no peer, and the getters it masks.
    if service.IsEnabled():
        assert service.SetValidationEnabled(True) is True
    assert request(service, "SetBlocked", True) == ("value", None)
    assert [service.IsEnabled(), service.IsValidationEnabled()] == [False, True]
    assert read_settings()["developermode/serviceBlocked"] == "true"

