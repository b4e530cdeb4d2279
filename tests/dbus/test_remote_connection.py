"""Remote connection through the daemon binary: the firewall, the password
manager and the developer USB mode it touches."""

import pathlib
import shutil
import subprocess

import pytest

from conftest import audit_events, read_settings, wait_until, write_settings
from peers import (DEVELOPER_MODE_ON, FIREWALL_METHODS, READ_RULES, SSH_RULE, USB_METHODS, emulator,  # noqa: F401
                   peer_calls, refused, remote_login, remote_peers, rule_port, rules, usb_modes)


@pytest.fixture
def start_sshd(tmp_path):
    """Starts an SSH daemon of the simulated device: a copy of sleep named sshd."""
    binary = tmp_path / "sshd"
    shutil.copy("/bin/sleep", binary)
    started = []

    def start():
        process = subprocess.Popen([str(binary), "600"])
        started.append(process)
        wait_until(lambda: pathlib.Path(f"/proc/{process.pid}/comm").read_text().strip() == "sshd",
                   message="the fake sshd")
        return process
    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait()


def test_remote_connection_opens_and_closes_ssh_through_every_peer(
        daemon, service, signals, remote_peers, start_sshd):
    firewall, passwords, usb = remote_peers["firewall"], remote_peers["passwords"], remote_peers["usb"]
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()

    assert service.SetRemoteConnectionEnabled(True) is True
    assert peer_calls(firewall, FIREWALL_METHODS) == [READ_RULES, rule_port(0)]
    assert SSH_RULE in rules(firewall)
    assert passwords.calls("setRemoteLoginEnabled") == [("setRemoteLoginEnabled", [True])]
    assert remote_login(passwords) is True
    assert usb_modes(usb) == ("charging_only", "ask", [])
    assert signals.of("RemoteConnectionEnabledChanged") == [True]
    assert audit_events() == [(79, "Remote login enabled")]
    assert read_settings()["developermode/remoteConnectionEnabled"] == "true"
    assert service.IsRemoteConnectionEnabled() is True

    sshd = start_sshd()
    firewall.clear()
    passwords.clear()
    signals.clear()
    assert service.SetRemoteConnectionEnabled(False) is True
    # killall ended the SSH daemon before the password manager was asked.
    assert sshd.wait(10) == -15
    assert [bool(running) for running in passwords.mock_call("WatchedRunning")] == [False, False]
    assert peer_calls(firewall, FIREWALL_METHODS) == [READ_RULES, rule_port(1)]
    assert SSH_RULE not in rules(firewall)
    assert remote_login(passwords) is False
    assert usb_modes(usb) == ("charging_only", "ask", ["developer_mode"])
    assert signals.of("RemoteConnectionEnabledChanged") == [False]
    assert audit_events() == [(79, "Remote login enabled"), (80, "Remote login disabled")]
    assert read_settings()["developermode/remoteConnectionEnabled"] == "false"

    # Asking for "off" again, with the flag stored and no change under way,
    # calls nothing, announces nothing and writes no event.
    firewall.clear()
    usb.clear()
    assert service.SetRemoteConnectionEnabled(False) is True
    assert peer_calls(firewall, FIREWALL_METHODS) == []
    assert peer_calls(usb, USB_METHODS) == []
    assert signals.of("RemoteConnectionEnabledChanged") == [False]
    assert len(audit_events()) == 2


@pytest.mark.parametrize("stored_flag,first_off_acts", [
    ("false", False),
    # As after a lost settings file: the door may be open behind the flag.
    (None, True),
])
def test_a_repeated_off_keeps_the_remembered_usb_modes(daemon, service, remote_peers, start_sshd, stored_flag,
                                                        first_off_acts):
    firewall, passwords, usb = remote_peers["firewall"], remote_peers["passwords"], remote_peers["usb"]
    settings = {**DEVELOPER_MODE_ON, "internal/usbDevMode": True, "internal/usbDevModeConfig": True}
    if stored_flag is not None:
        settings["developermode/remoteConnectionEnabled"] = stored_flag
    write_settings(settings)
    daemon.start()
    sshd = start_sshd()

    assert service.SetRemoteConnectionEnabled(False) is True
    assert bool(peer_calls(firewall, FIREWALL_METHODS)) == first_off_acts
    assert (sshd.poll() is not None) == first_off_acts
    assert read_settings()["developermode/remoteConnectionEnabled"] == "false"
    firewall.clear()
    passwords.clear()
    usb.clear()
    sshd = start_sshd()
    assert service.SetRemoteConnectionEnabled(False) is True
    assert peer_calls(firewall, FIREWALL_METHODS) == []
    assert passwords.calls("setRemoteLoginEnabled") == []
    assert peer_calls(usb, USB_METHODS) == []
    assert sshd.poll() is None
    assert (read_settings()["internal/usbDevMode"], read_settings()["internal/usbDevModeConfig"]) == ("true", "true")

    assert service.SetRemoteConnectionEnabled(True) is True
    assert peer_calls(usb, USB_METHODS) == [("set_mode", ["developer_mode"]), ("set_config", ["developer_mode"]),
                                            ("unhide_mode", ["developer_mode"])]
    assert usb_modes(usb) == ("developer_mode", "developer_mode", [])


@pytest.mark.parametrize("broken,code,message,remote_login_calls,rule_left", [
    ("RulePort", 6, "Failed to allow remote connections", [], False),
    ("setRemoteLoginEnabled", 7, "Failed to enable remote login", [[True]], True),
    ("unhide_mode", 7, "Failed to enable remote login", [[True], [False]], True),
], ids=["firewall refuses", "password manager refuses", "usb mode does not follow"])
def test_a_failed_step_leaves_remote_connection_off(
        daemon, service, signals, remote_peers, broken, code, message, remote_login_calls, rule_left):
    firewall, passwords, usb = remote_peers["firewall"], remote_peers["passwords"], remote_peers["usb"]
    peer, in_signature, out_signature = {
        "RulePort": (firewall, "sssqquq", "q"),
        "setRemoteLoginEnabled": (passwords, "b", ""),
        "unhide_mode": (usb, "s", "s"),
    }[broken]
    peer.add_method(broken, in_signature, out_signature,
                    "raise dbus.exceptions.DBusException('Refused', name='org.dudidezor.Error.Refused')")
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()

    assert refused(service.SetRemoteConnectionEnabled, True) == message
    assert service.LastError() == code
    assert service.IsRemoteConnectionEnabled() is False
    assert [arguments for _, arguments in passwords.calls("setRemoteLoginEnabled")] == remote_login_calls
    # The firewall step is not undone when a later step fails.
    assert (SSH_RULE in rules(firewall)) is rule_left
    assert signals.of("RemoteConnectionEnabledChanged") == []
    assert audit_events() == []
    # The flag, stored as on before anything opened, reads off again; the
    # change stays recorded as under way, so the next request is carried out.
    assert read_settings()["developermode/remoteConnectionEnabled"] == "false"
    assert read_settings()["changing/remoteConnectionEnabled"] == "true"


def test_remote_connection_in_the_emulator_leaves_usb_modes_alone(
        daemon, service, remote_peers, emulator):
    write_settings(DEVELOPER_MODE_ON)
    daemon.start()
    assert service.SetRemoteConnectionEnabled(True) is True
    assert service.SetRemoteConnectionEnabled(False) is True
    assert peer_calls(remote_peers["usb"], USB_METHODS) == []
    assert [arguments for _, arguments in remote_peers["passwords"].calls("setRemoteLoginEnabled")] == [
        [True], [False]]
