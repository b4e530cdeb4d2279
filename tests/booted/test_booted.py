"""The installed daemon on a booted Debian system: bus activation through
systemd, the shipped unit, its sandbox and bus policy, real sshd and real stand-in
units; only the device's own peers are dbusmock services (units devmode-peer@).

The tests run in file order on one device, as its owner would go: a fresh
device first, then enabling, then the features."""

import json
import re
import time

import pytest

UNIT = "developermoded.service"
SERVICE = "zorvex.developermode"
SETTINGS = "/var/lib/vestrand/vestrand.conf"
PRELOAD = "/home/defaultuser/.local/share/pravix/permission.local"
PRELOAD_LINE = "env LD_PRELOAD=/usr/lib/libpravix-driver-hook.so\n"
RULE = "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"
FIREWALL = ("net.connman", "/org/dudidezor/connman/mdm/iptables")
PASSWORD_MANAGER = ("org.nemo.passwordmanager", "/org/nemo/passwordmanager")
USB_MODES = ("com.meego.usb_moded", "/com/meego/usb_moded")
PACKAGE = "developer-mode-remote"
DEBUG_TREES = {"/usr/lib/debug": "/home/.system/usr/lib/debug",
               "/usr/src/debug": "/home/.system/usr/src/debug"}
FAKETIME_DROP_IN = "/run/systemd/system/developermoded.service.d/faketime.conf"
FAKETIME = """[Service]
Environment=LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
Environment="FAKETIME=+0 x60" FAKETIME_DONT_FAKE_MONOTONIC=0 NO_FAKE_STAT=1
"""
PRIVILEGED = ["root", "marlune-mdm", "privileged-group"]
STATUS_KEYS = ["developerMode", "remoteConnection", "validation", "silentInstallation", "homeDebug",
               "autoTestUi"]


def daemon_pid(device):
    """The pid that owns the daemon's bus name, as the bus daemon reports it."""
    reply = device.out("busctl", "--system", "--json=short", "call", "org.freedesktop.DBus",
                       "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                       "s", SERVICE)
    return json.loads(reply)["data"][0]


def sshd_pids(device):
    return device.run("pgrep", "-x", "sshd", check=False).stdout.split()


def records(device, unit):
    """What a stand-in unit recorded, one word list per start or stop: the
    event, then the keys trusted at that moment."""
    path = f"/var/log/standins/{unit}.log"
    return [line.split() for line in device.read(path).splitlines()] if device.exists(path) else []


def wait_for_journal(device, text, unit=UNIT):
    """Waits until the journal of `unit` holds a line with `text`: the journal
    takes the lines on its own time."""
    device.wait_until(lambda: text in device.out("journalctl", "-b", "-o", "cat", f"_SYSTEMD_UNIT={unit}"),
                      timeout=10, message=f"the journal line {text!r} of {unit}")


def test_the_packages_install_on_the_running_system(device):
    device.run("sh", "-c", "dpkg --install /root/debs/*.deb")
    for package in ["developermoded", "devmodectl"]:
        assert device.out("dpkg-query", "-W", "-f=${Status}", package) == "install ok installed"


def test_the_bus_starts_the_daemon_through_its_unit(device):
    assert device.unit(UNIT, "ActiveState")["ActiveState"] == "inactive"
    assert device.devmodectl("status", caller="plain").stdout
    unit = device.unit(UNIT, "ActiveState", "MainPID")
    assert unit["ActiveState"] == "active"
    assert int(unit["MainPID"]) == daemon_pid(device)
    assert f"/system.slice/{UNIT}" in device.read(f"/proc/{unit['MainPID']}/cgroup")


@pytest.mark.parametrize("caller", [*PRIVILEGED, "plain"])
def test_every_caller_reads_the_status_of_a_fresh_device(device, caller):
    status = device.status(caller)
    assert {key: status[key] for key in STATUS_KEYS} == dict.fromkeys(STATUS_KEYS, False)
    table = device.devmodectl("status", caller=caller).stdout
    assert "developer mode" in table and "off" in table


@pytest.mark.parametrize("command", [["enable"], ["validation", "on"], ["home-debug", "on"], ["block"]])
def test_a_plain_user_is_refused(device, command):
    settings = device.read(SETTINGS)
    result = device.devmodectl(*command, caller="plain", check=False)
    assert result.returncode == 1 and "Access denied" in result.stderr
    assert device.read(SETTINGS) == settings


def test_the_shipped_policy_lets_only_root_own_the_name(device):
    own = ("import dbus; print(dbus.SystemBus().request_name('zorvex.developermode', "
           "dbus.bus.NAME_FLAG_DO_NOT_QUEUE))")
    result = device.run("python3", "-c", own, caller="privileged-group", check=False)
    assert result.returncode != 0 and "AccessDenied" in result.stderr


def test_enabling_trusts_the_key_restarts_the_loader_and_installs_the_package(device, network):
    assert device.run("dpkg-query", "-W", PACKAGE, check=False).returncode != 0
    assert "Candidate" not in device.out("apt-cache", "policy", PACKAGE)
    assert records(device, "ima-certificates-loader") == [["start"]]
    device.devmodectl("enable")
    assert device.status()["developerMode"] is True
    assert device.read("/var/lib/package-signatures/trusted/booted.key") == "booted test signing key"
    # The loader runs again, after the key was trusted; systemd runs the job on its own time.
    device.wait_until(lambda: len(records(device, "ima-certificates-loader")) == 2,
                      message="the loader's restart")
    assert records(device, "ima-certificates-loader") == [["start"], ["start", "booted.key"]]
    loader = device.unit("ima-certificates-loader.service", "ActiveState", "Result")
    assert loader == {"ActiveState": "active", "Result": "success"}
    assert device.out("dpkg-query", "-W", "-f=${Status} ${Version}", PACKAGE) == "install ok installed 1.0"
    assert device.read(f"/usr/share/{PACKAGE}/installed") == f"{PACKAGE} 1.0"
    # The first resolve found nothing; the refresh made the repository known,
    # and the package was installed from trusted sources only.
    wait_for_journal(device, "Resolve failed:")
    wait_for_journal(device, "refresh-cache transaction", unit="packagekit.service")
    wait_for_journal(device, "package-install auth (only_trusted:1)", unit="packagekit.service")
    wait_for_journal(device, "audit 1 78 Developer mode enabled")


def test_remote_connection_on_then_off_stops_the_real_sshd(device, network):
    assert sshd_pids(device), "sshd runs after boot"
    # The daemon's first start hid the developer USB mode.
    assert device.mock(*USB_MODES, "GetModes")[2] == ["developer_mode"]
    device.devmodectl("remote", "on", caller="marlune-mdm")
    assert RULE in device.mock(*FIREWALL, "Rules")[0]
    assert device.mock(*PASSWORD_MANAGER, "RemoteLoginEnabled") == [True]
    assert device.mock(*USB_MODES, "GetModes")[2] == []
    assert sshd_pids(device)

    device.devmodectl("remote", "off", caller="marlune-mdm")
    assert device.status()["remoteConnection"] is False
    assert RULE not in device.mock(*FIREWALL, "Rules")[0]
    assert device.mock(*PASSWORD_MANAGER, "RemoteLoginEnabled") == [False]
    assert device.mock(*USB_MODES, "GetModes")[2] == ["developer_mode"]
    device.wait_until(lambda: not sshd_pids(device), timeout=10, message="sshd to end")
    assert device.unit("ssh.service", "ActiveState", "Result") == {"ActiveState": "inactive",
                                                                    "Result": "success"}


def test_ui_testing_switches_the_real_bridge_unit_and_the_preload_file(device, network):
    bridge = "pravix-bridge.service"
    device.devmodectl("autotest", "on", caller="privileged-group")
    assert device.out("systemctl", "is-enabled", bridge) == "enabled"
    device.wait_until(lambda: device.run("systemctl", "is-active", bridge, check=False).returncode == 0,
                      message="the bridge unit active")
    assert device.run("cat", PRELOAD).stdout == PRELOAD_LINE
    # The home had none of the folders: the sandboxed daemon made them with the
    # ids of the home's owner.
    for folder in (".local", ".local/share", ".local/share/pravix"):
        assert device.out("stat", "-c", "%U:%G", f"/home/defaultuser/{folder}") == "defaultuser:defaultuser"

    device.devmodectl("autotest", "off", caller="privileged-group")
    assert device.run("systemctl", "is-enabled", bridge, check=False).stdout.strip() == "disabled"
    device.wait_until(lambda: device.unit(bridge, "ActiveState")["ActiveState"] == "inactive",
                      message="the bridge unit stopped")
    assert [record[0] for record in records(device, "pravix-bridge")] == ["start", "stop"]
    assert not device.exists(PRELOAD)


def manifest(device):
    return json.loads(device.out("/usr/local/libexec/debug-trees", "manifest"))


def test_home_debug_moves_the_trees_both_ways_under_the_sandbox(device, network):
    device.run("/usr/local/libexec/debug-trees", "make")
    before = manifest(device)
    assert len(before) > 10
    special = before["/usr/lib/debug/special/setgid"]
    assert special["mode"] == "-rwxr-sr-x" and "security.capability" in special["attributes"]
    assert "system.posix_acl_access" in before["/usr/lib/debug/special/attributes"]["attributes"]
    assert before["/usr/src/debug/special/block"]["device"] == [7, 200]

    device.devmodectl("home-debug", "on")
    for root_path, home_path in DEBUG_TREES.items():
        assert device.out("readlink", root_path) == home_path
        assert device.out("stat", "-c", "%s", f"{home_path}/.dummy") == "0"
    assert manifest(device) == before

    device.devmodectl("home-debug", "off")
    for root_path, home_path in DEBUG_TREES.items():
        assert device.out("stat", "-c", "%F", root_path) == "directory"
        assert not device.exists(home_path)
    assert manifest(device) == before
    assert device.status()["homeDebug"] is False


# Enough files that a move takes some seconds even within one file system,
# where it gives each file a second name instead of copying it.
MANY_FILES = 240_000
MAKE_MANY = """
import os, sys
for folder in range(int(sys.argv[1]) // 1000):
    path = f"/usr/lib/debug/many/{folder}"
    os.makedirs(path)
    for number in range(1000):
        os.close(os.open(f"{path}/{number}.debug", os.O_CREAT | os.O_WRONLY, 0o644))
"""


@pytest.fixture
def many_files(device):
    """A library tree that takes a while to move; afterwards the trees as before."""
    before = manifest(device)
    device.run("python3", "-c", MAKE_MANY, str(MANY_FILES))
    yield
    if device.status()["homeDebug"]:
        device.devmodectl("home-debug", "off")
    device.run("rm", "-rf", "/usr/lib/debug/many")
    assert manifest(device) == before


def start_move_home(device):
    """Sends the request and returns once the move runs."""
    device.run("busctl", "--system", "call", SERVICE, "/", SERVICE, "SetHomeDebugEnabled", "bb", "true", "false")
    device.wait_until(lambda: device.exists("/home/.system/usr/lib/debug"), message="the move under way")
    assert device.run("test", "-L", "/usr/lib/debug", check=False).returncode != 0


def started_at(device):
    """The daemon's pid and the moment its unit last became active."""
    unit = device.unit(UNIT, "MainPID", "ActiveEnterTimestampMonotonic", "ActiveState")
    assert unit["ActiveState"] == "active"
    return unit["MainPID"], unit["ActiveEnterTimestampMonotonic"]


def test_an_upgrade_during_a_move_leaves_the_daemon_running(device, network, many_files):
    device.devmodectl("status")
    running = started_at(device)
    start_move_home(device)
    # Installing the same packages again runs their upgrade scripts.
    upgrade = device.run("sh", "-c", "dpkg --install /root/debs/*.deb 2>&1")
    assert "Preparing to unpack" in upgrade.stdout and "over (" in upgrade.stdout, upgrade.stdout
    assert started_at(device) == running
    device.wait_until(lambda: device.status()["homeDebug"], timeout=120, message="the move to end")
    assert started_at(device) == running
    for root_path, home_path in DEBUG_TREES.items():
        assert device.out("readlink", root_path) == home_path


def test_a_request_during_a_move_waits_and_says_where_the_move_ended(device, network, many_files):
    device.devmodectl("status")
    start_move_home(device)
    # The service answers it as done and carries nothing out: the move goes on home.
    result = device.devmodectl("home-debug", "off", check=False)
    assert result.returncode == 1, result
    assert "Waiting for the debug symbol move under way" in result.stderr
    assert "home debug is on: the debug symbol move under way ended there" in result.stderr
    assert device.status()["homeDebug"] is True
    assert any("Debug symbol move under way, request not carried out: the move goes on to home" in line
               for line in journal_lines(device, "info"))


def test_a_stop_during_a_move_waits_for_it(device, network, many_files, capsys):
    assert device.unit(UNIT, "TimeoutStopUSec")["TimeoutStopUSec"] == "30min"
    device.devmodectl("status")
    start_move_home(device)
    asked = time.monotonic()
    device.run("systemctl", "stop", UNIT)
    waited = time.monotonic() - asked
    with capsys.disabled():
        print(f"\nstop during a move of {MANY_FILES} files: waited {waited:.1f} s")
    assert device.unit(UNIT, "ActiveState", "Result", "ExecMainStatus") == {
        "ActiveState": "inactive", "Result": "success", "ExecMainStatus": "0"}
    # The move ended whole and was stored before the daemon went.
    for root_path, home_path in DEBUG_TREES.items():
        assert device.out("readlink", root_path) == home_path
    assert "homeDebugEnabled=true" in device.read(SETTINGS).splitlines()
    waiting = [line for line in journal_lines(device, "info") if "waiting for the debug move" in line]
    assert len(waiting) == 1, waiting
    assert device.status()["homeDebug"] is True


# The unit's settings that confine the daemon and that systemd shows as written
# (it shows a system call filter as the calls it allows).
SANDBOX_SETTING = re.compile(r"(Protect|Private|Restrict|ReadWrite|ReadOnly|Inaccessible|Capability"
                             r"|NoNewPrivileges|LockPersonality|SystemCallArchitectures|MemoryDeny"
                             r"|StateDirectory|ProcSubset)\w*")


def sandbox_of_unit_file(device):
    """{setting: value} of the installed unit file, a setting given on several
    lines with its values joined as systemd shows them."""
    settings = {}
    path = device.out("systemctl", "show", UNIT, "--property=FragmentPath").split("=", 1)[1]
    for line in device.read(path).splitlines():
        name, _, value = line.partition("=")
        if SANDBOX_SETTING.fullmatch(name):
            settings[name] = f"{settings[name]} {value}" if name in settings else value
    return settings


def capabilities(text):
    return set(text.lower().replace(",", " ").split())


# A folder of /usr/lib whose name a unit file must quote and escape.
ODD_FOLDER = '/usr/lib/odd "name" 100%'


def test_the_units_sandbox_is_in_force(device):
    # The generator lists /usr/lib as it is at the reload before the start.
    device.run("mkdir", "-p", ODD_FOLDER)
    device.run("systemctl", "stop", UNIT)
    device.run("systemctl", "daemon-reload")
    device.devmodectl("status")
    written = sandbox_of_unit_file(device)
    # What the daemon's confinement rests on; the rest as the unit file says.
    assert {"ProtectSystem": "strict", "PrivateTmp": "yes", "PrivateNetwork": "yes",
            "NoNewPrivileges": "yes", "RestrictAddressFamilies": "AF_UNIX"}.items() <= written.items()
    allowed = capabilities(written.pop("CapabilityBoundingSet"))
    shown = device.unit(UNIT, "CapabilityBoundingSet", *written)
    # systemd shows capabilities in lower case and in an order of its own.
    assert capabilities(shown.pop("CapabilityBoundingSet")) == allowed
    assert shown == written
    pid = device.unit(UNIT, "MainPID")["MainPID"]
    status = dict(line.split(":", 1) for line in device.read(f"/proc/{pid}/status").splitlines())
    bounding = device.out("capsh", f"--decode={status['CapBnd'].strip()}").split("=", 1)[1]
    assert capabilities(bounding) == allowed
    assert status["NoNewPrivs"].strip() == "1"
    # 2: a system call filter.
    assert status["Seccomp"].strip() == "2"
    for namespace in ["net", "mnt"]:
        assert device.out("readlink", f"/proc/{pid}/ns/{namespace}") != device.out(
            "readlink", f"/proc/1/ns/{namespace}")
    # The daemon's own root as it sees it, through its mounts: a probe lands in
    # the container whatever the machine around it is.
    root = f"/proc/{pid}/root"
    # Below /usr/lib and /usr/src only the debug trees and the folders' own
    # entries, which a move replaces; units and libraries stay read-only.
    for path, writable in [("/etc", False), ("/usr/bin", False), ("/var/lib/dpkg", False),
                           ("/usr/lib/systemd/system", False), ("/usr/lib/x86_64-linux-gnu", False),
                           (ODD_FOLDER, False),
                           ("/usr/lib", True), ("/usr/lib/debug", True),
                           ("/usr/src/debug", True), ("/home", True), ("/var/lib/vestrand", True)]:
        probe = device.run("touch", f"{root}{path}/.sandbox-probe", check=False)
        assert (probe.returncode == 0) == writable, (path, probe.stderr)
        if writable:
            assert device.exists(f"{path}/.sandbox-probe"), path
            device.run("rm", f"{path}/.sandbox-probe")
        else:
            assert "Read-only file system" in probe.stderr
    device.run("rmdir", ODD_FOLDER)
    assert device.out("stat", "-c", "%d:%i", f"{root}/tmp") != device.out("stat", "-c", "%d:%i", "/tmp")
    # /home as it is; root's home empty (the container's holds the packages).
    assert "defaultuser" in device.out("ls", "-A", f"{root}/home")
    assert device.out("ls", "-A", "/root") and not device.out("ls", "-A", f"{root}/root")


def exposure(device, unit):
    """The overall exposure level of `unit` as `systemd-analyze security` rates
    it, and {setting: exposure} of the settings that add to it."""
    text = device.out("systemd-analyze", "security", "--no-pager", unit)
    level = float(re.search(r"Overall exposure level for \S+: (\d+\.\d+)", text).group(1))
    items = json.loads(device.out("systemd-analyze", "security", "--json=short", unit))
    return level, {item["name"]: float(item["exposure"]) for item in items
                   if item["exposure"] is not None and float(item["exposure"]) > 0}


# What the daemon's features need and systemd-hostnamed does without; the unit
# says why beside each.
NEEDED_BY_FEATURES = {
    "CapabilityBoundingSet=~CAP_(CHOWN|FSETID|SETFCAP)",  # owners, set-id bits, file capabilities
    "CapabilityBoundingSet=~CAP_(DAC_*|FOWNER|IPC_OWNER)",  # trees of any owner and mode
    "CapabilityBoundingSet=~CAP_MKNOD", "PrivateDevices=", "DeviceAllow=",  # device nodes
    "RestrictSUIDSGID=",  # set-id files
    "CapabilityBoundingSet=~CAP_KILL", "ProtectProc=",  # killall, callers' /proc/<pid>
    "CapabilityBoundingSet=~CAP_SET(UID|GID|PCAP)",  # preload folders made as the home's owner
    "ProtectHome=",  # the debug trees and the preload file in /home
}


def test_the_unit_is_exposed_as_hostnamed_but_for_what_the_features_need(device, capsys):
    level, ours = exposure(device, UNIT)
    hostnamed_level, hostnamed = exposure(device, "systemd-hostnamed.service")
    timedated_level, _ = exposure(device, "systemd-timedated.service")
    with capsys.disabled():
        print(f"\nexposure: {UNIT} {level}, systemd-hostnamed {hostnamed_level}, "
              f"systemd-timedated {timedated_level}")
    beyond = {name: value for name, value in ours.items() if value > hostnamed.get(name, 0)}
    assert set(beyond) <= NEEDED_BY_FEATURES, beyond
    # Each setting's figure is rounded to a tenth.
    assert level <= hostnamed_level + sum(beyond.values()) + 0.05 * len(beyond), (level, beyond)


def test_the_idle_exit_ends_the_unit_as_inactive(device):
    device.run("mkdir", "-p", FAKETIME_DROP_IN.rsplit("/", 1)[0])
    device.run("tee", FAKETIME_DROP_IN, input=FAKETIME)
    try:
        device.run("systemctl", "daemon-reload")
        device.run("systemctl", "stop", UNIT)
        assert device.unit(UNIT, "ActiveState", "Result") == {"ActiveState": "inactive", "Result": "success"}
        started = time.monotonic()
        device.devmodectl("status")
        pid = device.unit(UNIT, "MainPID")["MainPID"]
        assert "faketime" in device.read(f"/proc/{pid}/maps")
        # Ten idle minutes at sixty times the speed.
        device.wait_until(lambda: device.unit(UNIT, "ActiveState")["ActiveState"] != "active",
                          timeout=60, message="the idle exit")
        elapsed = time.monotonic() - started
        unit = device.unit(UNIT, "ActiveState", "Result", "ExecMainStatus")
        assert unit == {"ActiveState": "inactive", "Result": "success", "ExecMainStatus": "0"}
        assert 5 < elapsed < 30, elapsed
    finally:
        device.run("rm", "-f", FAKETIME_DROP_IN)
        device.run("systemctl", "daemon-reload")


@pytest.mark.parametrize("page, words", [("devmodectl", ["home-debug", "EXIT STATUS"]),
                                         ("developermoded", ["zorvex.developermode", "ProtectSystem"])])
def test_the_manual_pages_show(device, page, words):
    text = device.out("man", "-P", "cat", page)
    assert all(word in text for word in words), text[:500]


def journal_lines(device, priority):
    """The daemon's journal lines of one priority ("warning", "info", "debug")."""
    return device.out("journalctl", "-b", "-o", "cat", "-p", f"{priority}..{priority}",
                      f"_SYSTEMD_UNIT={UNIT}").splitlines()


def test_the_journal_holds_every_level_with_its_priority(device):
    # A refused request: its info line, then the warning that says why.
    device.devmodectl("silent-install", "on", caller="plain", check=False)
    device.wait_until(lambda: any(line.startswith("devmode: Access is not allowed for ")
                                  for line in journal_lines(device, "warning")),
                      timeout=10, message="the refusal's warning in the journal")
    assert "devmode: Enabling silent installation" in journal_lines(device, "info")
    # Enabling logged PackageKit's answers as debug lines.
    assert any(line.startswith("devmode.system: ") for line in journal_lines(device, "debug"))


def test_no_unit_failed(device):
    assert device.out("systemctl", "--failed", "--plain", "--no-legend") == ""
    assert device.run("systemctl", "is-system-running", check=False).stdout.strip() == "running"


def test_purging_while_home_debug_is_on_keeps_the_trees_and_the_settings(device, network):
    before = manifest(device)
    device.devmodectl("home-debug", "on")
    device.run("dpkg", "--purge", "developermoded", "devmodectl")
    assert device.unit(UNIT, "LoadState", "ActiveState") == {"LoadState": "not-found", "ActiveState": "inactive"}
    # The trees stay in /home/.system behind their links, developer mode stays
    # on record: it is one-way, and its folder may be the platform's.
    for root_path, home_path in DEBUG_TREES.items():
        assert device.out("readlink", root_path) == home_path
    assert manifest(device) == before
    settings = device.read(SETTINGS).splitlines()
    assert "enabled=true" in settings and "homeDebugEnabled=true" in settings
