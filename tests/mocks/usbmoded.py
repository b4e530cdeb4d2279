"""USB mode daemon of the simulated device: keeps the current (target) mode,
the default (configured) mode and the hidden modes.

Parameters: "mode" (current mode, default "charging_only"), "config" (default
mode, default "ask"), "hidden" (list of hidden modes, default none).
Peer methods, each answering one string: get_target_state, get_config,
get_hidden (the hidden modes separated by commas), set_mode(s), set_config(s),
hide_mode(s), unhide_mode(s).
Mock methods: GetModes() -> (s current, s default, as hidden).
"""

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = "com.meego.usb_moded"
MAIN_OBJ = "/com/meego/usb_moded"
MAIN_IFACE = "com.meego.usb_moded"
SYSTEM_BUS = True


def get_target_state(self):
    return self.mode


def get_config(self):
    return self.config


def get_hidden(self):
    return ",".join(self.hidden)


def set_mode(self, mode):
    self.mode = str(mode)
    return self.mode


def set_config(self, mode):
    self.config = str(mode)
    return self.config


def hide_mode(self, mode):
    if str(mode) not in self.hidden:
        self.hidden.append(str(mode))
    return str(mode)


def unhide_mode(self, mode):
    if str(mode) in self.hidden:
        self.hidden.remove(str(mode))
    return str(mode)


def load(mock, parameters):
    mock.mode = str(parameters.get("mode", "charging_only"))
    mock.config = str(parameters.get("config", "ask"))
    mock.hidden = [str(mode) for mode in parameters.get("hidden", [])]
    mock.AddMethods(MAIN_IFACE, [
        ("get_target_state", "", "s", get_target_state),
        ("get_config", "", "s", get_config),
        ("get_hidden", "", "s", get_hidden),
        ("set_mode", "s", "s", set_mode),
        ("set_config", "s", "s", set_config),
        ("hide_mode", "s", "s", hide_mode),
        ("unhide_mode", "s", "s", unhide_mode),
    ])


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="ssas")
def GetModes(self):
    return (self.mode, self.config, dbus.Array(sorted(self.hidden), signature="s"))
