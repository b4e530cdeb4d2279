"""What `cmake --install` puts on a device: the file list, the systemd unit as
systemd reads it, and bus activation and policy from the installed files."""

import configparser
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import xml.etree.ElementTree as ElementTree

import dbus
import pytest

from conftest import SERVICE, wait_until, write_settings

BUILD_DIR = pathlib.Path(os.environ["DEVMODE_BUILD_DIR"])
SOURCE_DIR = pathlib.Path(os.environ["DEVMODE_SOURCE_DIR"])
DAEMON = os.environ["DEVELOPERMODED"]
UNIT = "developermoded.service"
# Units of the device's own systemd that the unit's implicit dependencies name
# (DefaultDependencies= and Type=dbus); verify needs them under its root.
SYSTEM_UNITS = ["sysinit.target", "dbus.socket"]


def cache_value(cache, name, default=""):
    match = re.search(rf"^{re.escape(name)}:[A-Z]+=(.*)$", cache, re.MULTILINE)
    return match.group(1) if match and match.group(1) else default


class Layout:
    """Where the build installs, as configured."""

    def __init__(self):
        cache = (BUILD_DIR / "CMakeCache.txt").read_text()
        self.prefix = pathlib.PurePosixPath(cache_value(cache, "CMAKE_INSTALL_PREFIX", "/usr/local"))
        datadir = cache_value(cache, "CMAKE_INSTALL_DATADIR", cache_value(cache, "CMAKE_INSTALL_DATAROOTDIR", "share"))
        self.bindir = self.prefix / cache_value(cache, "CMAKE_INSTALL_BINDIR", "bin")
        self.sbindir = self.prefix / cache_value(cache, "CMAKE_INSTALL_SBINDIR", "sbin")
        self.libdir = self.prefix / cache_value(cache, "CMAKE_INSTALL_LIBDIR", "lib")
        self.datadir = self.prefix / datadir
        self.mandir = self.prefix / cache_value(
            cache, "CMAKE_INSTALL_MANDIR", cache_value(cache, "CMAKE_INSTALL_DATAROOTDIR", "share") + "/man")
        self.unitdir = self.prefix / cache_value(cache, "DEVMODE_SYSTEMD_UNITDIR")
        self.zshdir = self.prefix / cache_value(cache, "DEVMODE_ZSH_COMPLETIONDIR")
        self.stand_ins = cache_value(cache, "DEVMODE_USE_PLATFORM_LIBS", "OFF").upper() in ("OFF", "NO", "FALSE", "0")
        self.daemon = self.sbindir / "developermoded"
        self.unit = self.unitdir / UNIT
        self.policy = self.datadir / "dbus-1/system.d/zorvex.developermode.conf"
        self.activation = self.datadir / "dbus-1/system-services/zorvex.developermode.service"


class Installed:
    def __init__(self, root, layout):
        self.root = root
        self.layout = layout

    def path(self, installed):
        return self.root / installed.relative_to("/")

    def files(self):
        """Every file and link under the root, as paths on the device."""
        return {pathlib.PurePosixPath("/") / path.relative_to(self.root)
                for path in self.root.rglob("*") if not path.is_dir() or path.is_symlink()}


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    root = tmp_path_factory.mktemp("destdir")
    subprocess.run(["cmake", "--install", str(BUILD_DIR)], env=dict(os.environ, DESTDIR=str(root)),
                   check=True, capture_output=True)
    return Installed(root, Layout())


def read_ini(path):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(path)
    return parser


def generator(layout):
    """The unit's sandbox generator, in systemd's generators folder beside the units'."""
    units = layout.unit.parent
    return units.with_name(units.name + "-generators") / "developermoded-sandbox-generator"


def test_installs_exactly_the_daemon_client_and_system_files(installed):
    layout = installed.layout
    expected = {
        layout.daemon,
        layout.bindir / "devmodectl",
        layout.datadir / "dbus-1/interfaces/zorvex.developermode.xml",
        layout.policy,
        layout.activation,
        layout.unit,
        generator(layout),
        layout.mandir / "man1/devmodectl.1.gz",
        layout.mandir / "man8/developermoded.8.gz",
        layout.datadir / "bash-completion/completions/devmodectl",
        layout.zshdir / "_devmodectl",
    }
    files = installed.files()
    libraries = {path for path in files if path.parent == layout.libdir}
    assert files - libraries == expected

    stand_ins = ["libzorvexlog.so.1", "librpmsign-external.so.3"]
    if layout.stand_ins:
        for soname in stand_ins:
            assert installed.path(layout.libdir / soname).resolve().is_file(), soname
        assert all(any(path.name.startswith(name.split(".so")[0] + ".so") for name in stand_ins)
                   for path in libraries), libraries
    else:
        assert libraries == set()

    for program in (layout.daemon, layout.bindir / "devmodectl", generator(layout)):
        assert os.access(installed.path(program), os.X_OK), program
    assert installed.path(layout.datadir / "dbus-1/interfaces/zorvex.developermode.xml").read_bytes() == \
        (SOURCE_DIR / "src/zorvex.developermode.xml").read_bytes()


def test_activation_and_unit_start_the_installed_daemon(installed):
    layout = installed.layout
    activation = read_ini(installed.path(layout.activation))["D-BUS Service"]
    # The bus finds the activation file for a name only under that name.
    assert layout.activation.name == activation["Name"] + ".service" == SERVICE + ".service"
    assert activation["Exec"] == str(layout.daemon)
    assert activation["User"] == "root"
    assert activation["SystemdService"] == layout.unit.name

    service = read_ini(installed.path(layout.unit))["Service"]
    assert service["Type"] == "dbus"
    assert service["BusName"] == SERVICE
    assert service["ExecStart"] == str(layout.daemon)


def test_policy_rules_name_only_this_service(installed):
    busconfig = ElementTree.parse(installed.path(installed.layout.policy)).getroot()
    rules = [(policy.attrib, rule.tag, rule.attrib) for policy in busconfig.iter("policy") for rule in policy]
    assert rules
    for policy, kind, rule in rules:
        assert kind in ("allow", "deny"), rule
        if "own" in rule:
            assert rule == {"own": SERVICE}
            assert kind == "deny" or policy == {"user": "root"}, (policy, kind, rule)
        else:
            # A rule without a destination would change what other services allow.
            assert rule.get("send_destination") == SERVICE, rule


def unit_environment(installed):
    """The installed unit's Environment= assignments as systemd reads them:
    quoted words, "%%" for a percent sign."""
    environment = {}
    text = installed.path(installed.layout.unit).read_text()
    for value in re.findall(r"^Environment=(.*)$", text, re.MULTILINE):
        for word in shlex.split(value):
            name, _, assigned = word.partition("=")
            assert "%" not in assigned.replace("%%", ""), f"a specifier in {word}"
            environment[name] = assigned.replace("%%", "%")
    return environment


@pytest.fixture
def unwritable_preload_folder():
    """A file where the UI auto-test preload file's folder belongs."""
    local = pathlib.Path("/home/defaultuser/.local")
    shutil.rmtree(local, ignore_errors=True)
    local.write_text("")
    yield
    local.unlink()


def enable_without_signing_keys(service, mocks):
    with pytest.raises(dbus.exceptions.DBusException):
        service.SetEnabled(True)


def fail_on_an_enabled_device(service, mocks):
    mocks.start("systemd")
    # No firewall on the bus.
    with pytest.raises(dbus.exceptions.DBusException):
        service.SetRemoteConnectionEnabled(True)
    # A preload file that cannot be written.
    with pytest.raises(dbus.exceptions.DBusException):
        service.SetAutoTestUIEnabled(True)
    # No device lock service to ask.
    service.SetBlocked(True)
    service.SetBlocked(False)


# What the journal gets: each line with its syslog priority, which journald
# takes from standard error, debug lines too, and among them the reasons.
@pytest.mark.parametrize("settings,requests,reasons", [
    ({}, enable_without_signing_keys,
     ["<6>devmode: Trying to enable developer mode",
      '<4>devmode.system: Failed to add the developer mode signing keys to the signature database '
      '"/var/lib/package-signatures"']),
    ({"developermode/enabled": True, "internal/initialized": True}, fail_on_an_enabled_device,
     ["<6>devmode: Allowing remote connection",
      '<7>devmode.system: DBus call to iptables failed "The name net.connman was not provided by any .service '
      'files"',
      "<4>devmode: Failed to allow remote login",
      "<6>devmode: Enabling ui auto testing",
      "<7>devmode: Auto test service rollback done",
      "<6>devmode: Delaying unblock until device is unlocked"]),
], ids=["key trust", "enabled device"])
def test_unit_sends_every_line_with_its_priority_and_the_reasons(installed, daemon, service, mocks,
                                                                unwritable_preload_folder, settings, requests,
                                                                reasons):
    write_settings(settings)
    daemon.start(env=unit_environment(installed))
    requests(service, mocks)
    daemon.stop()
    lines = daemon.log_lines()
    assert lines and all(re.match(r"<[2-7]>devmode(\.system)?: ", line) for line in lines), lines
    assert [line for line in lines if line in reasons] == reasons, lines
    if settings:
        assert [line for line in lines if line.startswith("<7>devmode.system: DBus call to devicelock failed")]


@pytest.fixture(scope="module")
def verify_root(installed):
    """The installed root with the device's own units that the unit depends on."""
    system_units = installed.root / "usr/lib/systemd/system"
    system_units.mkdir(parents=True, exist_ok=True)
    for name in SYSTEM_UNITS:
        source = next(path for path in (pathlib.Path("/usr/lib/systemd/system") / name,
                                        pathlib.Path("/lib/systemd/system") / name) if path.exists())
        shutil.copy(source, system_units / name)
    yield installed
    for name in SYSTEM_UNITS:
        (system_units / name).unlink()


def test_unit_passes_systemd_analyze_verify(verify_root):
    result = subprocess.run(
        ["systemd-analyze", "verify", "--man=no", f"--root={verify_root.root}",
         str(verify_root.path(verify_root.layout.unit))],
        capture_output=True, text=True)
    # verify ends with 0 after warnings about unknown or malformed settings; a
    # clean unit prints nothing.
    assert (result.returncode, result.stdout + result.stderr) == (0, "")


def test_unit_sandbox_as_systemd_rates_it(verify_root, capsys):
    result = subprocess.run(
        ["systemd-analyze", "security", "--offline=true", f"--root={verify_root.root}",
         str(verify_root.path(verify_root.layout.unit))],
        capture_output=True, text=True)
    with capsys.disabled():
        print("\n" + result.stdout + result.stderr)
    assert result.returncode == 0
    verdicts = {match.group(2): match.group(1)
                for match in re.finditer(r"^(✓|✗) (\S+)", result.stdout, re.MULTILINE)}
    # In effect: what keeps the daemon to the system bus and its own files.
    for setting in ("ProtectSystem=", "PrivateTmp=", "NoNewPrivileges=", "PrivateNetwork=",
                    "RestrictAddressFamilies=~AF_(INET|INET6)", "ProtectKernelTunables=",
                    "ProtectControlGroups=", "RestrictNamespaces=~user", "LockPersonality=",
                    "SystemCallArchitectures=", "CapabilityBoundingSet=~CAP_SYS_ADMIN"):
        assert verdicts.get(setting) == "✓", setting
    # Left open on purpose: the daemon writes under /home, recreates device nodes
    # of the debug trees, signals other users' SSH sessions and makes folders in a
    # home with its owner's ids.
    for setting in ("ProtectHome=", "PrivateDevices=", "CapabilityBoundingSet=~CAP_KILL",
                    "CapabilityBoundingSet=~CAP_SET(UID|GID|PCAP)"):
        assert verdicts.get(setting) == "✗", setting


# A bus like a device's system bus: method calls and name ownership are denied
# unless a service's policy file allows them. It reads the installed policy
# folder. Activation needs care: a system bus started with a
# <servicehelper> runs the set-user-id dbus-daemon-launch-helper, which reads
# the machine's own /usr/share/dbus-1/system.conf (not this bus's config) for
# its service folders and clears the environment, so a service started through
# it would join the simulated device's main bus. Without <servicehelper> (and
# without --systemd-activation) the bus runs Exec= of the activation file itself,
# with the bus's environment: this bus is still of type system, and the daemon
# it starts connects to it through DBUS_SYSTEM_BUS_ADDRESS.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  </policy>
  <!-- Another service of the device, with a policy of its own. -->
  <policy user="root">
    <allow own="zorvex.AuthService"/>
  </policy>
  <includedir>{policies}</includedir>
</busconfig>
"""


class PrivateBus:
    def __init__(self, directory, installed):
        self.socket = directory / "bus_socket"
        self.address = f"unix:path={self.socket}"
        services = directory / "services"
        services.mkdir()
        # The installed activation file, pointing at the daemon under test
        # instead of the installed one, which has no libraries at its place.
        activation = installed.path(installed.layout.activation).read_text()
        assert f"Exec={installed.layout.daemon}\n" in activation
        (services / installed.layout.activation.name).write_text(
            activation.replace(f"Exec={installed.layout.daemon}\n", f"Exec={DAEMON}\n"))
        config = directory / "bus.conf"
        config.write_text(BUS_CONFIG.format(socket=self.socket, services=services,
                                            policies=installed.path(installed.layout.policy.parent)))
        self.environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.process = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"],
                                        env=self.environment)
        wait_until(lambda: self.socket.exists() or self.process.poll() is not None, message="the private bus")
        assert self.process.poll() is None, "the private bus did not start"
        self.connection = dbus.bus.BusConnection(self.address)
        self.bus = dbus.Interface(self.connection.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                             introspect=False), "org.freedesktop.DBus")

    def owner_pid(self, name):
        return int(self.bus.GetConnectionUnixProcessID(name))

    def stop(self):
        pids = []
        if self.bus.NameHasOwner(SERVICE):
            pids.append(self.owner_pid(SERVICE))
        for pid in pids:
            os.kill(pid, 15)
        self.connection.close()
        self.process.terminate()
        self.process.wait(10)


@pytest.fixture
def private_bus(installed):
    # Outside pytest's own temporary folder, which only root may enter.
    directory = pathlib.Path(tempfile.mkdtemp(prefix="private-bus-", dir="/run"))
    directory.chmod(0o755)
    bus = PrivateBus(directory, installed)
    yield bus
    bus.stop()
    shutil.rmtree(directory)


def call_is_enabled(bus):
    proxy = bus.connection.get_object(SERVICE, "/", introspect=False)
    assert bool(proxy.IsEnabled(dbus_interface=SERVICE)) is False


def run_devmodectl_status(bus):
    result = subprocess.run([str(BUILD_DIR / "tools/devmodectl/devmodectl"), "status", "--json"],
                            env=bus.environment, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["developerMode"] is False


@pytest.mark.parametrize("first_call", [call_is_enabled, run_devmodectl_status])
def test_a_call_starts_the_daemon_by_bus_activation(private_bus, first_call):
    assert not private_bus.bus.NameHasOwner(SERVICE)
    assert SERVICE in private_bus.bus.ListActivatableNames()
    first_call(private_bus)
    # The daemon under test owns the name, started by the bus.
    pid = private_bus.owner_pid(SERVICE)
    assert os.readlink(f"/proc/{pid}/exe") == os.path.realpath(DAEMON)
    assert os.stat(f"/proc/{pid}").st_uid == 0


# Runs in a process of user nobody; prints ["value", ...] or ["error", name, message].
NOBODY_CALL = """
import json, sys
import dbus
destination, path, interface, member, signature, arguments = json.loads(sys.argv[1])
bus = dbus.SystemBus()
try:
    proxy = bus.get_object(destination, path, introspect=False)
    value = proxy.get_dbus_method(member, interface)(*arguments, signature=signature)
    plain = bool(value) if isinstance(value, dbus.Boolean) else None if value is None else str(value)
    print(json.dumps(["value", plain]))
except dbus.exceptions.DBusException as error:
    print(json.dumps(["error", error.get_dbus_name(), error.get_dbus_message()]))
"""
BUS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"


@pytest.mark.parametrize("destination,path,interface,member,signature,arguments,outcome", [
    # Any client may call the service; the daemon itself judges privilege.
    (SERVICE, "/", SERVICE, "IsEnabled", "", [], ("value", False)),
    (SERVICE, "/", SERVICE, "SetValidationEnabled", "b", [True],
     ("error", "org.qtproject.QtDBus.Error.InternalError", "Access denied")),
    (SERVICE, "/", "org.freedesktop.DBus.Introspectable", "Introspect", "", [], "value"),
    (SERVICE, "/", "org.freedesktop.DBus.Peer", "Ping", "", [], ("value", None)),
    # Nothing else is opened, neither on the service nor on others.
    (SERVICE, "/", "org.freedesktop.DBus.Properties", "GetAll", "s", [SERVICE], BUS_DENIED),
    ("zorvex.AuthService", "/zorvex/AuthService/Devlock", "org.freedesktop.DBus.Peer", "Ping", "", [],
     BUS_DENIED),
    ("zorvex.AuthService", "/zorvex/AuthService/Devlock", "zorvex.AuthService.Devlock", "GetState", "", [],
     BUS_DENIED),
    # Only root owns the service's name.
    ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName", "su", [SERVICE, 4],
     BUS_DENIED),
])
def test_policy_lets_anyone_call_the_service_and_only_root_own_it(
        private_bus, destination, path, interface, member, signature, arguments, outcome):
    lock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                             os.environ["DEVMODE_MOCKS"] + "/devicelock.py"],
                            env=private_bus.environment, stdout=subprocess.DEVNULL)
    try:
        wait_until(lambda: private_bus.bus.NameHasOwner("zorvex.AuthService"), message="the device lock")
        # Started by root, so that the request meets the running daemon.
        private_bus.connection.get_object(SERVICE, "/", introspect=False).IsEnabled(dbus_interface=SERVICE)
        caller = subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
             "/usr/bin/python3", "-c", NOBODY_CALL, json.dumps([destination, path, interface, member, signature, arguments])],
            env=private_bus.environment, capture_output=True, text=True)
    finally:
        lock.terminate()
        lock.wait(10)
    assert caller.returncode == 0, caller.stderr
    answer = json.loads(caller.stdout)
    if outcome == BUS_DENIED:
        assert answer[:2] == ["error", BUS_DENIED], answer
    elif outcome == "value":
        assert answer[0] == "value", answer
    else:
        assert answer == list(outcome)
