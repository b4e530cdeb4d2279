"""The daemon's bus interface: replies, errors, privilege, signals, idle exit."""

import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import dbus
import pytest

from conftest import (SERVICE, SETTINGS_FILE, audit_events, call_as, has_owner, read_settings, system_bus, wait_until,
                      write_settings)

SET_METHODS = [
    ("SetEnabled", [True]),
    ("SetRemoteConnectionEnabled", [True]),
    ("SetValidationEnabled", [True]),
    ("SetSilentInstallationEnabled", [True]),
    ("SetHomeDebugEnabled", [True, False]),
    ("SetAutoTestUIEnabled", [True]),
    ("SetBlocked", [True]),
]
IS_METHODS = ["IsEnabled", "IsRemoteConnectionEnabled", "IsValidationEnabled",
              "IsSilentInstallationEnabled", "IsHomeDebugEnabled", "IsAutoTestUIEnabled"]
ALL_FLAGS_ON = {
    "developermode/enabled": True,
    "developermode/remoteConnectionEnabled": True,
    "developermode/validationEnabled": True,
    "developermode/silentInstallationEnabled": True,
    "developermode/homeDebugEnabled": True,
    "developermode/uiAutoTestsEnabled": True,
    "internal/initialized": True,
}


def test_introspection_lists_exactly_the_interface(daemon):
    daemon.start()
    xml = dbus.Interface(dbus.SystemBus().get_object(SERVICE, "/"),
                         "org.freedesktop.DBus.Introspectable").Introspect()
    interface = next(node for node in ElementTree.fromstring(str(xml)).findall("interface")
                     if node.get("name") == "zorvex.developermode")
    methods = [node.get("name") for node in interface.findall("method")]
    signals = [node.get("name") for node in interface.findall("signal")]
    assert sorted(methods) == sorted([name for name, _ in SET_METHODS] + IS_METHODS + ["LastError"])
    assert sorted(signals) == sorted(["EnabledChanged", "RemoteConnectionEnabledChanged",
                                      "ValidationEnabledChanged", "SilentInstallationEnableChanged",
                                      "HomeDebugEnabledChanged", "AutoTestUIEnabledChanged"])
    assert interface.find("property") is None


def test_a_second_daemon_ends_with_255_without_serving(daemon, service):
    daemon.start()
    second = subprocess.run([daemon.binary], capture_output=True, timeout=30)
    assert second.returncode == 255
    assert second.stdout == b""
    assert service.IsEnabled() is False


# A daemon killed a moment ago leaves the claim on the settings folder with a
# child it forked that has not started its program yet: the holder is gone,
# its descriptor lives a little longer.
HOLDER = """
import fcntl, os, sys, time
claim = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(claim, fcntl.LOCK_EX)
if os.fork() == 0:
    time.sleep(1.5)
    os._exit(0)
print("locked", flush=True)
"""


def test_a_daemon_started_while_the_one_before_still_lets_go_waits_and_serves(daemon, service):
    SETTINGS_FILE.parent.mkdir(parents=True, exist_ok=True)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(SETTINGS_FILE.parent)], stdout=subprocess.PIPE,
                              text=True)
    assert holder.stdout.readline() == "locked\n"
    assert holder.wait(10) == 0
    process = daemon.start(wait=False)
    wait_until(lambda: has_owner(SERVICE) or process.poll() is not None, message="the daemon on the bus")
    assert process.poll() is None, f"daemon ended with {process.returncode}"
    assert service.IsEnabled() is False


def test_ends_with_255_when_the_bus_cannot_be_reached(daemon):
    process = daemon.start(env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/run/no-such-bus"}, wait=False)
    assert process.wait(30) == 255
    assert [line for line in daemon.log_lines() if "Cannot connect to the system bus: " in line]


def test_ends_with_255_and_says_why_when_another_process_owns_the_name(daemon):
    bus = system_bus()
    assert bus.request_name(SERVICE, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
    try:
        assert daemon.start(wait=False).wait(30) == 255
    finally:
        bus.release_name(SERVICE)
    assert [line for line in daemon.log_lines() if f'Cannot own the name "{SERVICE}" on the system bus: ' in line]


def test_first_start_records_the_initialisation(daemon):
    daemon.start()
    assert read_settings().get("internal/initialized") == "true"


@pytest.mark.parametrize("method,arguments", SET_METHODS)
def test_unprivileged_callers_are_refused_every_change(daemon, service, method, arguments):
    daemon.start()
    assert call_as("nobody", method, *arguments) == ("error", "Access denied")
    # Queries stay open to everyone, and the error code is the same for every caller.
    assert call_as("nobody", "IsEnabled") == ("value", False)
    assert call_as("nobody", "LastError") == ("value", 4)
    assert service.LastError() == 4
    assert read_settings() == {"internal/initialized": "true"}


@pytest.mark.parametrize("user", ["marlune-mdm", "privileged-group"])
def test_privileged_users_and_groups_pass_the_gate(daemon, user):
    daemon.start()
    assert call_as(user, "SetEnabled", False) == ("value", True)
    assert call_as(user, "SetBlocked", True) == ("value", None)
    assert call_as(user, "LastError") == ("value", 0)


def test_loads_every_flag_from_the_settings_file(daemon, service):
    write_settings(ALL_FLAGS_ON | {"developermode/validationEnabled": "true"})
    daemon.start()
    assert [getattr(service, name)() for name in IS_METHODS] == [True] * 6


def test_a_blocked_service_masks_its_features(daemon, service):
    write_settings(ALL_FLAGS_ON | {"developermode/serviceBlocked": True,
                                   "developermode/validationEnabled": False})
    daemon.start()
    assert {name: getattr(service, name)() for name in IS_METHODS} == {
        "IsEnabled": False, "IsRemoteConnectionEnabled": False, "IsValidationEnabled": True,
        "IsSilentInstallationEnabled": False, "IsHomeDebugEnabled": False, "IsAutoTestUIEnabled": False}
    with pytest.raises(dbus.exceptions.DBusException) as refused:
        service.SetSilentInstallationEnabled(False)
    assert refused.value.get_dbus_message() == "Changes can not be done right now"
    assert refused.value.get_dbus_name() == "org.qtproject.QtDBus.Error.InternalError"
    assert service.LastError() == 2


def test_developer_mode_cannot_be_switched_off(daemon, service):
    write_settings({"developermode/enabled": True, "internal/initialized": True})
    daemon.start()
    for value in (False, True):
        with pytest.raises(dbus.exceptions.DBusException) as refused:
            service.SetEnabled(value)
        assert refused.value.get_dbus_message() == "Once enabled developer mode can not be disabled"
        assert service.LastError() == 1
    assert service.IsEnabled() is True


def test_features_need_developer_mode(daemon, service):
    daemon.start()
    with pytest.raises(dbus.exceptions.DBusException) as refused:
        service.SetValidationEnabled(True)
    assert refused.value.get_dbus_message() == "Can not make changes while developer mode is disabled"
    assert service.LastError() == 3


@pytest.mark.parametrize("method,getter,signal,key", [
    ("SetValidationEnabled", "IsValidationEnabled", "ValidationEnabledChanged",
     "developermode/validationEnabled"),
    ("SetSilentInstallationEnabled", "IsSilentInstallationEnabled", "SilentInstallationEnableChanged",
     "developermode/silentInstallationEnabled"),
])
def test_stored_features_switch_persist_and_announce(daemon, service, signals, method, getter, signal, key):
    write_settings({"developermode/enabled": True, "internal/initialized": True})
    daemon.start()
    assert getattr(service, method)(True) is True
    signals.wait_for(signal, True)
    assert getattr(service, getter)() is True
    assert read_settings()[key] == "true"

    # Asking for the value in place changes and announces nothing.
    signals.clear()
    assert getattr(service, method)(True) is True
    assert signals.all() == []

    daemon.restart()
    assert getattr(service, getter)() is True


def test_key_trust_failure_reports_enabling_failed_without_audit(daemon, service, signals):
    daemon.start()
    with pytest.raises(dbus.exceptions.DBusException) as refused:
        service.SetEnabled(True)
    assert refused.value.get_dbus_message() == "Failed to add public keys to the trusted ones"
    assert service.LastError() == 10
    assert signals.of("EnabledChanged") == [False]
    assert audit_events() == []
    assert "developermode/enabled" not in read_settings()


def test_blocking_announces_what_the_getters_report(daemon, service, signals):
    write_settings({"developermode/enabled": True, "developermode/silentInstallationEnabled": True,
                    "internal/initialized": True})
    daemon.start()
    assert service.SetBlocked(True) is None
    assert signals.all() == [("ValidationEnabledChanged", True), ("SilentInstallationEnableChanged", False)]
    assert read_settings()["developermode/serviceBlocked"] == "true"
    assert read_settings()["developermode/silentInstallationEnabled"] == "true"


def test_unblocking_a_locked_device_waits_for_the_unlock(daemon, service, signals, mocks):
    lock = mocks.start("devicelock", state=1)
    write_settings({"developermode/enabled": True, "developermode/serviceBlocked": True,
                    "developermode/validationEnabled": True, "internal/initialized": True})
    daemon.start()
    assert service.SetBlocked(False) is None
    assert service.SetBlocked(False) is None
    assert service.IsEnabled() is False
    assert "Delaying unblock until device is unlocked" in daemon.log()

    lock.mock_call("SetState", dbus.Int32(2))
    signals.all(0.3)
    assert service.IsEnabled() is False

    lock.mock_call("SetState", dbus.Int32(0))
    wait_until(lambda: service.IsEnabled(), message="the unblock")
    assert read_settings()["developermode/serviceBlocked"] == "false"
    assert "Device unlocked, resuming unblock" in daemon.log()


def test_a_block_cancels_the_postponed_unblock(daemon, service, mocks):
    lock = mocks.start("devicelock", state=1)
    write_settings({"developermode/enabled": True, "developermode/serviceBlocked": True,
                    "internal/initialized": True})
    daemon.start()
    service.SetBlocked(False)
    service.SetBlocked(True)
    lock.mock_call("SetState", dbus.Int32(0))
    time.sleep(0.3)
    assert service.IsEnabled() is False
    assert read_settings()["developermode/serviceBlocked"] == "true"


# What a call to the daemon's name gets when the daemon has just left the bus:
# no owner any more, or the call reached it as it closed its connection.
GONE_ERRORS = {"org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.ServiceUnknown",
               "org.freedesktop.DBus.Error.NoReply"}


def test_exits_when_idle_even_while_queried(daemon, service):
    # Ten minutes of device time pass in ten seconds.
    daemon.start(faketime=True)
    started = time.monotonic()
    while daemon.process.poll() is None and time.monotonic() - started < 60:
        try:
            assert service.IsEnabled() is False
        except dbus.exceptions.DBusException as error:
            # The daemon may leave between poll() and the call: that ends the
            # loop only when it has really gone, and the exit status is
            # checked below like any other.
            assert error.get_dbus_name() in GONE_ERRORS, error
            daemon.wait_exit(5)
            break
        time.sleep(1)
    assert daemon.wait_exit(5) == 0
    assert 5 < time.monotonic() - started < 30


def test_stays_up_while_an_operation_runs_and_idles_after(daemon, service, mocks):
    lock = mocks.start("devicelock", state=1)
    write_settings({"developermode/serviceBlocked": True, "internal/initialized": True})
    daemon.start(faketime=True)
    service.SetBlocked(False)
    # Twenty device minutes with the unblock pending.
    time.sleep(20)
    assert daemon.process.poll() is None
    lock.mock_call("SetState", dbus.Int32(0))
    unlocked = time.monotonic()
    assert daemon.wait_exit(60) == 0
    assert 5 < time.monotonic() - unlocked < 30
    assert not has_owner(SERVICE)
