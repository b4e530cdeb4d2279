"""systemd manager of the simulated device: keeps for each known unit whether
its unit file is enabled and whether it is active.

Parameters: "units" (list of known unit names, default "pravix-bridge.service"
and "ima-certificates-loader.service"), "enabled" and "active" (lists of units
that start enabled or active).
Peer methods: EnableUnitFiles(asbb) -> (b, a(sss)), DisableUnitFiles(asb) ->
a(sss), StartUnit(ss) -> o, StopUnit(ss) -> o, RestartUnit(ss) -> o. A unit
that is not known is answered with org.freedesktop.systemd1.NoSuchUnit.
Mock methods: GetUnitState(s) -> (b enabled, b active).
"""

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = "org.freedesktop.systemd1"
MAIN_OBJ = "/org/freedesktop/systemd1"
MAIN_IFACE = "org.freedesktop.systemd1.Manager"
SYSTEM_BUS = True

DEFAULT_UNITS = ["pravix-bridge.service", "ima-certificates-loader.service"]
WANTS = "/etc/systemd/system/multi-user.target.wants/"
UNIT_FILES = "/usr/lib/systemd/system/"


def known(self, unit):
    if str(unit) not in self.units:
        raise dbus.exceptions.DBusException(f"Unit {unit} not found.",
                                            name="org.freedesktop.systemd1.NoSuchUnit")
    return self.units[str(unit)]


def changes(entries):
    return dbus.Array(entries, signature="(sss)")


def enable_unit_files(self, files, _runtime, _force):
    done = []
    for unit in files:
        state = known(self, unit)
        if not state["enabled"]:
            state["enabled"] = True
            done.append(("symlink", WANTS + str(unit), UNIT_FILES + str(unit)))
    return (True, changes(done))


def disable_unit_files(self, files, _runtime):
    done = []
    for unit in files:
        state = known(self, unit)
        if state["enabled"]:
            state["enabled"] = False
            done.append(("unlink", WANTS + str(unit), ""))
    return changes(done)


def job(self, unit, active):
    known(self, unit)["active"] = active
    self.jobs += 1
    return dbus.ObjectPath(f"{MAIN_OBJ}/job/{self.jobs}")


def start_unit(self, unit, _mode):
    return job(self, unit, True)


def stop_unit(self, unit, _mode):
    return job(self, unit, False)


def restart_unit(self, unit, _mode):
    return job(self, unit, True)


def load(mock, parameters):
    enabled = set(parameters.get("enabled", []))
    active = set(parameters.get("active", []))
    mock.units = {str(unit): {"enabled": unit in enabled, "active": unit in active}
                  for unit in parameters.get("units", DEFAULT_UNITS)}
    mock.jobs = 0
    mock.AddMethods(MAIN_IFACE, [
        ("EnableUnitFiles", "asbb", "ba(sss)", enable_unit_files),
        ("DisableUnitFiles", "asb", "a(sss)", disable_unit_files),
        ("StartUnit", "ss", "o", start_unit),
        ("StopUnit", "ss", "o", stop_unit),
        ("RestartUnit", "ss", "o", restart_unit),
    ])


@dbus.service.method(MOCK_IFACE, in_signature="s", out_signature="bb")
def GetUnitState(self, unit):
    state = self.units.get(str(unit), {"enabled": False, "active": False})
    return (state["enabled"], state["active"])
