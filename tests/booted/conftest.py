"""Drives the booted container from outside: every command runs in the
container's namespaces through nsenter into its init (BOOTED_INIT_PID), as root
or, through setpriv, as one of the device's users."""

import json
import os
import subprocess
import time

import pytest

PATH = "/usr/sbin:/usr/bin:/sbin:/bin:/usr/local/bin"

# Callers of the daemon, as setpriv arguments (root runs without setpriv).
CALLERS = {
    "root": [],
    "marlune-mdm": ["--reuid=marlune-mdm", "--regid=nogroup", "--clear-groups"],
    "privileged-group": ["--reuid=visitor", "--regid=privileged", "--clear-groups"],
    "plain": ["--reuid=visitor", "--regid=visitor", "--clear-groups"],
}


class Device:
    def __init__(self, init_pid):
        self.init_pid = init_pid

    def run(self, *command, caller="root", check=True, target=None, namespaces=("-a", "-r", "-w"),
            input=None):
        """Runs `command` in the container (or in the namespaces of its process
        `target`, a pid as the container sees it), `input` on its standard
        input, and returns the finished process."""
        enter = ["nsenter", "-t", str(self.init_pid), *namespaces]
        if target is not None:
            # A process of the container is reached from its init's namespaces.
            enter = ["nsenter", "-t", str(self.init_pid), "-a", "-r", "-w",
                     "nsenter", "-t", str(target), *namespaces]
        setpriv = ["setpriv", *CALLERS[caller], "--"] if CALLERS[caller] else []
        result = subprocess.run([*enter, "env", "-i", f"PATH={PATH}", "LANG=C.UTF-8", *setpriv, *command],
                                input=input, capture_output=True, text=True, timeout=120)
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(command)} as {caller} ended with {result.returncode}:\n"
                                 f"{result.stdout}{result.stderr}")
        return result

    def out(self, *command, **options):
        return self.run(*command, **options).stdout.strip()

    def devmodectl(self, *arguments, caller="root", check=True):
        return self.run("devmodectl", *arguments, caller=caller, check=check)

    def status(self, caller="root"):
        return json.loads(self.devmodectl("status", "--json", caller=caller).stdout)

    def unit(self, unit, *properties):
        """{property: value} of `systemctl show`."""
        text = self.out("systemctl", "show", unit, *[f"--property={name}" for name in properties])
        return dict(line.split("=", 1) for line in text.splitlines())

    def read(self, path):
        return self.out("cat", path)

    def exists(self, path):
        return self.run("test", "-e", path, check=False).returncode == 0

    def mock(self, bus_name, path, method, signature="", *arguments):
        """The data of a dbusmock method's reply."""
        reply = self.out("busctl", "--system", "--json=short", "call", bus_name, path,
                         "org.freedesktop.DBus.Mock", method, signature, *arguments)
        return json.loads(reply)["data"]

    def wait_until(self, condition, timeout=30, message="condition"):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out after {timeout} s waiting for {message}")
            time.sleep(0.1)


@pytest.fixture(scope="session")
def device():
    return Device(int(os.environ["BOOTED_INIT_PID"]))


@pytest.fixture(scope="session")
def network(device):
    """Skips a check where the container has no default route. Adding one needs
    CAP_NET_ADMIN, which not every machine grants; without it PackageKit sees no
    network, does not refresh, and developer mode cannot be enabled."""
    if not device.out("ip", "route", "show", "default"):
        pytest.skip(MISSING_CAPABILITY)


MISSING_CAPABILITY = ("the container may not add a route (no CAP_NET_ADMIN): PackageKit sees no network, "
                      "so developer mode and the features behind it cannot be tried")


def pytest_sessionfinish(session, exitstatus):
    """A run whose checks passed but some of which this machine could not make
    ends as skipped (77), so that CTest does not report them as proven."""
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    skipped = reporter.stats.get("skipped", []) if reporter else []
    if exitstatus == 0 and skipped:
        # A skip's report holds (file, line, "Skipped: reason").
        reasons = sorted({report.longrepr[2].removeprefix("Skipped: ") for report in skipped})
        print(f"\ntest-booted: SKIPPED {len(skipped)} checks: {'; '.join(reasons)}")
        session.exitstatus = 77
