"""Repository manager of the simulated device.

Parameters:
  "mode"    (int, default 4 = release) the device-mode flags; 2 = RnD, 4 = release
  "release" (list of names, default []) repositories listed for listRepos(false)
  "rnd"     (list of names, default []) repositories listed for listRepos(true)
Each listed name becomes the record (name, "", {}).
Mock methods: SetDeviceMode(i); SetRepos(b rnd, a(ssa{sv}) records) replaces
the records that listRepos(rnd) answers, exactly as given.
"""

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = "org.nemo.ssu"
MAIN_OBJ = "/org/nemo/ssu"
MAIN_IFACE = "org.nemo.ssu"
SYSTEM_BUS = True

RECORDS = "a(ssa{sv})"


def records(names):
    return dbus.Array([(name, "", dbus.Dictionary({}, signature="sv")) for name in names],
                      signature="(ssa{sv})")


def load(mock, parameters):
    mock.device_mode = int(parameters.get("mode", 4))
    mock.repos = {
        False: records(parameters.get("release", [])),
        True: records(parameters.get("rnd", [])),
    }
    mock.AddMethods(MAIN_IFACE, [
        ("deviceMode", "", "i", "ret = dbus.Int32(self.device_mode)"),
        ("listRepos", "b", RECORDS, "ret = self.repos[bool(args[0])]"),
    ])


@dbus.service.method(MOCK_IFACE, in_signature="i", out_signature="")
def SetDeviceMode(self, mode):
    self.device_mode = int(mode)


@dbus.service.method(MOCK_IFACE, in_signature="b" + RECORDS, out_signature="")
def SetRepos(self, rnd, repos):
    self.repos[bool(rnd)] = dbus.Array(repos, signature="(ssa{sv})")
