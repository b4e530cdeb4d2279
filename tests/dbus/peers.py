"""The device's peers as the feature tests see them: what a peer was asked,
the state it holds, and the peers of remote connection."""

import pathlib

import dbus
import pytest

SSH_RULE = "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"
BASE_RULES = ["-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"]
EMULATOR_MARKER = pathlib.Path("/etc/dudidezor-emulator")

DEVELOPER_MODE_ON = {"developermode/enabled": True, "internal/initialized": True}
FIREWALL_METHODS = ["GetIptablesContent", "RulePort"]
USB_METHODS = ["get_target_state", "get_config", "set_mode", "set_config", "hide_mode", "unhide_mode"]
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
def emulator():
    EMULATOR_MARKER.touch()
    yield
    EMULATOR_MARKER.unlink()
