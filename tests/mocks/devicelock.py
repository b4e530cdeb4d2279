"""Device lock service of the simulated device.

Parameters: "state" (int, default 0 = unlocked).
Mock methods: SetState(i) changes the state and emits StateChanged.
"""

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = "zorvex.AuthService"
MAIN_OBJ = "/zorvex/AuthService/Devlock"
MAIN_IFACE = "zorvex.AuthService.Devlock"
SYSTEM_BUS = True


def load(mock, parameters):
    mock.lock_state = int(parameters.get("state", 0))
    mock.AddMethods(MAIN_IFACE, [("GetState", "", "i", "ret = self.lock_state")])


@dbus.service.method(MOCK_IFACE, in_signature="i", out_signature="")
def SetState(self, state):
    self.lock_state = int(state)
    self.EmitSignal(MAIN_IFACE, "StateChanged", "i", [dbus.Int32(state)])
