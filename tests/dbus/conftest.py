"""Fixtures for driving the daemon binary on the simulated device.

- `mocks.start(name, **parameters)` starts tests/mocks/<name>.py (python-dbusmock)
  and returns a `Mock` that reads the calls it received and can replace methods.
- `daemon` starts the daemon binary ($DEVELOPERMODED) and stops it at the end.
- `service` calls the daemon as root (`service.IsEnabled()`), `call_as(user, ...)`
  as another user, `signals` records the daemon's D-Bus signals.
"""

import configparser
import importlib.util
import json
import os
import pathlib
import shutil
import signal
import subprocess
import time

import dbus
import dbus.mainloop.glib
import pytest
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

SERVICE = "zorvex.developermode"
INTERFACE = "zorvex.developermode"
MOCK_IFACE = "org.freedesktop.DBus.Mock"
SETTINGS_FILE = pathlib.Path("/var/lib/vestrand/vestrand.conf")
AUDIT_FILE = pathlib.Path("/run/simdevice/audit.log")
MOCKS_DIR = pathlib.Path(os.environ.get("DEVMODE_MOCKS", pathlib.Path(__file__).parent.parent / "mocks"))
CLIENT = pathlib.Path(__file__).parent / "client.py"
# Where programs that run as another user are copied to: the checkout may sit
# in a folder that only root can enter.
FOR_ALL_USERS = pathlib.Path("/run/devmode-tests")
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
ERROR_NAME = "org.qtproject.QtDBus.Error.InternalError"

# Users of the simulated device, as setpriv arguments.
USERS = {
    "nobody": ["--reuid=nobody", "--regid=nogroup", "--clear-groups"],
    "marlune-mdm": ["--reuid=marlune-mdm", "--regid=nogroup", "--clear-groups"],
    "privileged-group": ["--reuid=nobody", "--regid=privileged", "--clear-groups"],
}


def system_bus():
    return dbus.SystemBus()


def has_owner(name):
    return bool(system_bus().name_has_owner(name))


def wait_until(condition, timeout=10.0, message="condition"):
    deadline = time.monotonic() + timeout
    context = GLib.MainContext.default()
    while time.monotonic() < deadline:
        while context.pending():
            context.iteration(False)
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {message}")


def process_events(seconds=0.0):
    """Delivers pending signals, for `seconds` at least."""
    deadline = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while True:
        while context.pending():
            context.iteration(False)
        if time.monotonic() >= deadline:
            return
        time.sleep(0.01)


def plain(value):
    """dbus-python values as plain python values."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(item) for item in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {plain(key): plain(item) for key, item in value.items()}
    return value


class Mock:
    """A running python-dbusmock template of ours."""

    def __init__(self, name, parameters):
        path = MOCKS_DIR / f"{name}.py"
        spec = importlib.util.spec_from_file_location(f"mock_{name}", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        self.name = name
        self.bus_name = module.BUS_NAME
        self.path = module.MAIN_OBJ
        self.interface = module.MAIN_IFACE
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", str(path),
             "-p", json.dumps(parameters)],
            stdout=subprocess.DEVNULL)
        wait_until(lambda: has_owner(self.bus_name) or self.process.poll() is not None,
                   message=f"{self.bus_name} on the bus")
        assert self.process.poll() is None, f"mock {name} ended early"
        self.object = system_bus().get_object(self.bus_name, self.path, introspect=False)
        self.control = dbus.Interface(self.object, MOCK_IFACE)

    def calls(self, method=None, path=None):
        """[(method, [arguments])] in the order received, optionally of one method."""
        target = self.control if path is None else dbus.Interface(
            system_bus().get_object(self.bus_name, path, introspect=False), MOCK_IFACE)
        result = [(str(name), plain(list(args))) for _, name, args in target.GetCalls()]
        return [call for call in result if method is None or call[0] == method]

    def methods(self):
        return [name for name, _ in self.calls()]

    def clear(self):
        self.control.ClearCalls()

    def add_method(self, name, in_signature, out_signature, code, interface=None, path=None):
        target = self.control if path is None else dbus.Interface(
            system_bus().get_object(self.bus_name, path, introspect=False), MOCK_IFACE)
        target.AddMethod(interface or self.interface, name, in_signature, out_signature, code)

    def mock_call(self, method, *arguments):
        return self.control.get_dbus_method(method)(*arguments)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        wait_until(lambda: not has_owner(self.bus_name), message=f"{self.bus_name} gone")


class Mocks:
    def __init__(self):
        self.running = {}

    def start(self, name, **parameters):
        mock = Mock(name, parameters)
        self.running[name] = mock
        return mock

    def __getitem__(self, name):
        return self.running[name]

    def stop_all(self):
        for mock in self.running.values():
            mock.stop()
        self.running.clear()


class Daemon:
    """The daemon binary, started on the simulated device's bus."""

    def __init__(self, log_path):
        self.binary = os.environ["DEVELOPERMODED"]
        self.log_path = log_path
        self.process = None

    def start(self, faketime=False, env=None, wait=True):
        environment = dict(os.environ)
        environment["ZORVEXLOG_FILE"] = str(AUDIT_FILE)
        if faketime:
            environment.update({
                "LD_PRELOAD": FAKETIME_LIBRARY,
                "FAKETIME": "+0 x60",
                "FAKETIME_DONT_FAKE_MONOTONIC": "0",
                "NO_FAKE_STAT": "1",
            })
        environment.update(env or {})
        log = open(self.log_path, "ab")
        self.process = subprocess.Popen([self.binary], env=environment, stdout=log, stderr=log)
        log.close()
        if wait:
            wait_until(lambda: has_owner(SERVICE) or self.process.poll() is not None,
                       message="the daemon on the bus")
            assert self.process.poll() is None, f"daemon ended with {self.process.returncode}:\n{self.log()}"
        return self.process

    @property
    def pid(self):
        return self.process.pid

    def wait_exit(self, timeout):
        return self.process.wait(timeout)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if has_owner(SERVICE):
            wait_until(lambda: not has_owner(SERVICE), message="the daemon's name released")

    def restart(self, **options):
        self.stop()
        return self.start(**options)

    def log(self):
        return pathlib.Path(self.log_path).read_text(errors="replace")

    def log_lines(self):
        return self.log().splitlines()


class Service:
    """Calls to the daemon as root, in this test's own process."""

    def __getattr__(self, method):
        def call(*arguments, timeout=30):
            proxy = system_bus().get_object(SERVICE, "/", introspect=False)
            return plain(proxy.get_dbus_method(method, INTERFACE)(*arguments, timeout=timeout))
        return call


def for_all_users(program, *modules):
    """A copy of `program` (with the `modules` it imports beside it) on the
    device's own /run, that every user may read and run; made once a device."""
    FOR_ALL_USERS.mkdir(mode=0o755, exist_ok=True)
    for source in (program, *modules):
        copy = FOR_ALL_USERS / pathlib.Path(source).name
        if not copy.exists():
            shutil.copy(source, copy)
            copy.chmod(0o755)
    return FOR_ALL_USERS / pathlib.Path(program).name


def call_as(user, method, *arguments):
    """Calls the daemon from a process of `user` (a key of USERS); returns
    ("value", value) or ("error", message)."""
    output = subprocess.run(
        ["setpriv", *USERS[user], "--", "/usr/bin/python3", str(for_all_users(CLIENT)), method,
         *[json.dumps(argument) for argument in arguments]],
        check=True, capture_output=True, text=True).stdout
    answer = json.loads(output)
    if "error" in answer:
        assert answer["error"] == ERROR_NAME, answer
        return ("error", answer["message"])
    return ("value", answer["value"])


class Signals:
    """Records the daemon's signals from the moment the fixture is made."""

    def __init__(self):
        self.received = []
        self.match = system_bus().add_signal_receiver(
            self._record, dbus_interface=INTERFACE, path="/", member_keyword="member")

    def _record(self, *arguments, member=None):
        self.received.append((member, *[plain(argument) for argument in arguments]))

    def all(self, settle=0.2):
        process_events(settle)
        return list(self.received)

    def of(self, member, settle=0.2):
        return [entry[1:] if len(entry) > 2 else entry[1] for entry in self.all(settle) if entry[0] == member]

    def wait_for(self, member, value=None, timeout=30):
        def seen():
            return any(entry[0] == member and (value is None or entry[1] == value) for entry in self.received)
        wait_until(seen, timeout, f"signal {member}({value})")

    def clear(self):
        process_events()
        self.received.clear()

    def remove(self):
        self.match.remove()


def read_settings():
    """The settings file as {"section/key": "text"}; empty when it is absent."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    if SETTINGS_FILE.exists():
        parser.read(SETTINGS_FILE)
    return {f"{section}/{key}": value for section in parser.sections() for key, value in parser[section].items()}


def write_settings(values):
    """Lays out a settings file before the daemon starts: {"section/key": value}."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    for name, value in values.items():
        section, key = name.split("/", 1)
        if not parser.has_section(section):
            parser.add_section(section)
        parser[section][key] = str(value).lower() if isinstance(value, bool) else str(value)
    SETTINGS_FILE.parent.mkdir(parents=True, exist_ok=True)
    with open(SETTINGS_FILE, "w") as file:
        parser.write(file, space_around_delimiters=False)


def reset_debug_trees():
    """Back to the layout a simulated device starts with: empty debug trees at root."""
    for tree in (pathlib.Path("/usr/lib/debug"), pathlib.Path("/usr/src/debug")):
        if tree.is_symlink() or tree.is_file():
            tree.unlink()
        shutil.rmtree(tree, ignore_errors=True)
        tree.mkdir(parents=True)
    home = pathlib.Path("/home/.system")
    if home.is_dir() and not home.is_symlink():
        shutil.rmtree(home)
    elif home.exists() or home.is_symlink():
        home.unlink()


def audit_events():
    """[(code, text)] written to the audit log so far."""
    if not AUDIT_FILE.exists():
        return []
    events = []
    for line in AUDIT_FILE.read_text().splitlines():
        first, code, text = line.split(" ", 2)
        assert first == "1", line
        events.append((int(code), text))
    return events


@pytest.fixture(autouse=True)
def fresh_device():
    """Every test starts on a device without settings or audit events."""
    for path in (SETTINGS_FILE, SETTINGS_FILE.parent / "vestrand.conf.lock", AUDIT_FILE):
        if path.exists():
            path.unlink()
    yield


@pytest.fixture
def mocks():
    registry = Mocks()
    yield registry
    registry.stop_all()


@pytest.fixture
def daemon(tmp_path):
    instance = Daemon(tmp_path / "developermoded.log")
    yield instance
    instance.stop()


@pytest.fixture
def service():
    return Service()


@pytest.fixture
def signals():
    recorder = Signals()
    yield recorder
    recorder.remove()
