"""Enabling developer mode over the bus: key trust, the package chain through
PackageKit (simulated, and the real packagekitd with its dummy backend), the
idle timer, signals, audit events and the settings file."""

import pathlib
import shutil
import subprocess
import threading

import dbus
import pytest

from conftest import (MOCK_IFACE, audit_events, has_owner, read_settings, system_bus, wait_until)

KEY_FOLDER = pathlib.Path("/usr/share/package-signatures/developer-mode")
DATABASE = pathlib.Path("/var/lib/package-signatures")
REMOTE = "developer-mode-remote;1.2;noarch;devel"
RESOLVE = ("Resolve", [0x10000, ["developer-mode-remote"]])
INSTALL = ("InstallPackages", [2, [REMOTE]])
RESTART = ("RestartUnit", ["ima-certificates-loader.service", "replace"])
PACKAGEKIT = "org.freedesktop.PackageKit"


def available(**answer):
    return {"packages": [[2, REMOTE, "Remote access for developers"]], **answer}


def transactions(packagekit):
    """The transaction calls PackageKit received, in order."""
    return [call for call in packagekit.calls() if call[0] != "CreateTransaction"]


@pytest.fixture(autouse=True)
def fresh_key_database():
    shutil.rmtree(DATABASE, ignore_errors=True)
    yield
    shutil.rmtree(KEY_FOLDER, ignore_errors=True)


@pytest.fixture
def keys():
    """The developer-mode signing keys that the image ships."""
    KEY_FOLDER.mkdir(parents=True, exist_ok=True)
    (KEY_FOLDER / "devel.key").write_text("developer mode signing key\n")
    return KEY_FOLDER


def refused(call, *arguments):
    with pytest.raises(dbus.exceptions.DBusException) as error:
        call(*arguments)
    assert error.value.get_dbus_name() == "org.qtproject.QtDBus.Error.InternalError"
    return error.value.get_dbus_message()


def test_enabling_trusts_the_keys_installs_and_stays_on(daemon, service, signals, mocks, keys):
    systemd = mocks.start("systemd")
    ssu = mocks.start("ssu", release=["fedora"])
    packagekit = mocks.start("packagekit", Resolve=[available()], InstallPackages=[{"delay": 3000}])
    daemon.start()

    assert service.SetEnabled(True) is True
    # While installing: answered at once, the keys are not trusted again.
    assert service.SetEnabled(True) is True
    assert service.IsEnabled() is False
    assert systemd.calls() == [RESTART]

    signals.wait_for("EnabledChanged", True)
    assert signals.of("EnabledChanged") == [True]
    assert service.IsEnabled() is True
    assert audit_events() == [(78, "Developer mode enabled")]
    assert read_settings()["developermode/enabled"] == "true"
    assert transactions(packagekit) == [RESOLVE, INSTALL]
    assert ssu.calls() == []
    assert systemd.calls() == [RESTART]
    assert (DATABASE / "trusted" / "devel.key").read_text() == "developer mode signing key\n"

    daemon.restart()
    assert service.IsEnabled() is True
    assert signals.of("EnabledChanged") == [True]


def test_the_idle_timer_waits_for_the_installation(daemon, service, signals, mocks, keys):
    mocks.start("systemd")
    # Fifteen device minutes of installing, five past the idle time-out.
    mocks.start("packagekit", Resolve=[available()], InstallPackages=[{"delay": 15000}])
    daemon.start(faketime=True)
    assert service.SetEnabled(True) is True

    signals.wait_for("EnabledChanged", True, timeout=60)
    assert daemon.process.poll() is None, "the daemon left while installing"
    assert daemon.wait_exit(60) == 0
    assert not has_owner("zorvex.developermode")


@pytest.mark.parametrize("with_keys,loader_known", [(False, True), (True, False)],
                         ids=["no keys", "loader restart refused"])
def test_untrusted_keys_refuse_enabling_before_any_package(daemon, service, signals, mocks, request,
                                                           with_keys, loader_known):
    if with_keys:
        request.getfixturevalue("keys")
    systemd = mocks.start("systemd", units=["ima-certificates-loader.service"] if loader_known else [])
    packagekit = mocks.start("packagekit", Resolve=[available()])
    daemon.start()

    assert refused(service.SetEnabled, True) == "Failed to add public keys to the trusted ones"
    assert service.LastError() == 10
    assert signals.of("EnabledChanged") == [False]
    assert systemd.calls() == ([RESTART] if with_keys else [])
    assert packagekit.calls() == []
    assert audit_events() == []
    assert "developermode/enabled" not in read_settings()


@pytest.mark.parametrize("script,calls", [
    ({"Resolve": [{}]},
     [RESOLVE, ("RepoSetData", ["fedora", "refresh-now", "false"]), RESOLVE]),
    ({"Resolve": [available()], "InstallPackages": [{"exit": 2}]},
     [RESOLVE, INSTALL, ("RepoSetData", ["fedora", "refresh-now", "false"]), RESOLVE, INSTALL]),
], ids=["package not found", "install fails twice"])
def test_a_failed_installation_leaves_developer_mode_off(daemon, service, signals, mocks, keys, script, calls):
    systemd = mocks.start("systemd")
    mocks.start("ssu", release=["fedora"])
    packagekit = mocks.start("packagekit", **script)
    daemon.start()

    assert service.SetEnabled(True) is True
    signals.wait_for("EnabledChanged")
    assert signals.of("EnabledChanged") == [False]
    assert service.LastError() == 5
    assert service.IsEnabled() is False
    assert transactions(packagekit) == calls
    assert audit_events() == []
    assert "developermode/enabled" not in read_settings()

    # A new request starts over, the key trust included.
    signals.clear()
    packagekit.clear()
    assert service.SetEnabled(True) is True
    signals.wait_for("EnabledChanged")
    assert signals.of("EnabledChanged") == [False]
    assert systemd.calls() == [RESTART, RESTART]
    assert transactions(packagekit) == calls


class BusMonitor:
    """dbus-monitor's lines about calls to one destination, read as they come."""

    def __init__(self, destination):
        self.destination = destination
        self.lines = []
        self.process = subprocess.Popen(
            ["dbus-monitor", "--system", "--profile", f"destination='{destination}'"],
            stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def calls(self):
        return [line for line in self.lines if line.startswith("mc")]

    def sync(self):
        """Returns once the monitor has shown a call of ours made now, and all before it."""
        def pinged():
            return sum(line.endswith("org.freedesktop.DBus.Peer\tPing") for line in self.calls())
        seen = pinged()

        def ping_seen():
            system_bus().call_blocking(self.destination, "/", "org.freedesktop.DBus.Peer", "Ping", "", [])
            return pinged() > seen
        wait_until(ping_seen, message="dbus-monitor")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def test_packagekit_is_left_alone_until_enabling(daemon, service, mocks, keys):
    mocks.start("systemd")
    mocks.start("packagekit", Resolve=[available()], InstallPackages=[{}])
    monitor = BusMonitor(PACKAGEKIT)
    try:
        monitor.sync()
        before = len(monitor.calls())
        daemon.start()
        assert service.IsEnabled() is False
        assert refused(service.SetValidationEnabled, True) == "Can not make changes while developer mode is disabled"
        monitor.sync()
        assert [line for line in monitor.calls()[before:] if not line.endswith("\tPing")] == []

        # Enabling talks to PackageKit, and the monitor shows it.
        assert service.SetEnabled(True) is True
        wait_until(service.IsEnabled, timeout=30, message="developer mode enabled")
        monitor.sync()
        assert any("CreateTransaction" in line for line in monitor.calls()[before:])
    finally:
        monitor.stop()


@pytest.fixture
def real_packagekit(mocks):
    """packagekitd with its dummy backend, authorised by a polkit that allows everything."""
    polkit = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "polkitd"],
                              stdout=subprocess.DEVNULL)
    packagekitd = None
    try:
        wait_until(lambda: has_owner("org.freedesktop.PolicyKit1"), message="polkit on the bus")
        authority = system_bus().get_object("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority")
        dbus.Interface(authority, MOCK_IFACE).AllowUnknown(True)
        packagekitd = subprocess.Popen(
            ["/usr/libexec/packagekitd", "--backend=dummy", "--disable-timer", "--keep-environment"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: has_owner(PACKAGEKIT) or packagekitd.poll() is not None, message="packagekitd")
        assert packagekitd.poll() is None, "packagekitd ended"
        yield packagekitd
    finally:
        for process in (packagekitd, polkit):
            if process and process.poll() is None:
                process.terminate()
                process.wait(10)
        wait_until(lambda: not has_owner(PACKAGEKIT), message="packagekitd gone")


def test_real_packagekit_without_the_package_refreshes_once_and_fails(daemon, service, signals, mocks, keys,
                                                                      real_packagekit):
    mocks.start("systemd")
    ssu = mocks.start("ssu", mode=4, release=["fedora", "development"])
    daemon.start()

    assert service.SetEnabled(True) is True
    signals.wait_for("EnabledChanged", timeout=120)
    assert signals.of("EnabledChanged") == [False]
    assert service.LastError() == 5
    assert service.IsEnabled() is False
    assert ssu.calls() == [("deviceMode", []), ("listRepos", [False])]

    log = daemon.log()
    chain = [line.split(": ", 1)[1] for line in log.splitlines()
             if line.startswith("devmode.system: ") and ("Resolve" in line or "efresh" in line)]
    nothing_found = ["Resolve failed: PackageKit::Transaction::ExitSuccess",
                     'Resolve found "developer-mode-remote" neither installed nor available']
    assert chain == [
        *nothing_found,
        "Refreshing repositories",
        'Refreshing "fedora"',
        'Refreshing "development"',
        *sorted(['"fedora" was refreshed', '"development" was refreshed'],
                key=lambda line: log.index(line)),
        "Refresh finished",
        *nothing_found,
    ]
    assert audit_events() == []
