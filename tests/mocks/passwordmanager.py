"""Password manager of the simulated device: keeps whether remote login is on.

Parameters: "remote_login" (bool, default false); "watch" (a process name,
default none): each call then records whether a process of that name was still
running when it arrived (a process killed just before is given a moment to
end).
Peer methods: setRemoteLoginEnabled(b).
Mock methods: RemoteLoginEnabled() -> b; WatchedRunning() -> ab, one entry per
call. A method put in place with AddMethod keeps the record by calling
`self.observe_watched()`.
"""

import os
import time

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = "org.nemo.passwordmanager"
MAIN_OBJ = "/org/nemo/passwordmanager"
MAIN_IFACE = "org.nemo.passwordmanager"
SYSTEM_BUS = True


def running(name):
    """True while a process named `name` runs; a zombie has ended."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as file:
                stat = file.read()
        except OSError:
            continue
        command = stat[stat.index("(") + 1:stat.rindex(")")]
        state = stat[stat.rindex(")") + 2]
        if command == name and state not in "ZX":
            return True
    return False


def observe_watched(mock):
    if not mock.watch:
        return
    deadline = time.monotonic() + 3
    while running(mock.watch) and time.monotonic() < deadline:
        time.sleep(0.01)
    mock.watched.append(running(mock.watch))


def set_remote_login_enabled(self, enabled):
    self.observe_watched()
    self.remote_login = bool(enabled)


def load(mock, parameters):
    mock.remote_login = bool(parameters.get("remote_login", False))
    mock.watch = str(parameters.get("watch", ""))
    mock.watched = []
    mock.observe_watched = lambda: observe_watched(mock)
    mock.AddMethods(MAIN_IFACE, [("setRemoteLoginEnabled", "b", "", set_remote_login_enabled)])


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="b")
def RemoteLoginEnabled(self):
    return self.remote_login


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="ab")
def WatchedRunning(self):
    return dbus.Array(self.watched, signature="b")
