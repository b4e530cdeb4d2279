"""Blocking and unblocking the service through the daemon binary: remote
connection closed and reopened, after the device lock's unlock."""

import dbus
import pytest

from conftest import audit_events, read_settings, write_settings
from peers import (BASE_RULES, DEVELOPER_MODE_ON, FIREWALL_METHODS, READ_RULES, SSH_RULE, peer_call,  # noqa: F401
                   peer_calls, remote_login, remote_peers, rule_port, rules, usb_modes)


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
