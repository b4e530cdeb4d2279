"""The first start of the daemon binary and the developer USB mode."""

from conftest import read_settings
from peers import USB_METHODS, emulator, peer_calls, usb_modes  # noqa: F401


def test_first_start_hides_the_developer_usb_mode_once(daemon, mocks):
    usb = mocks.start("usbmoded", mode="developer_mode", config="developer_mode")
    daemon.start()
    assert peer_calls(usb, USB_METHODS) == [
        ("get_target_state", []), ("get_config", []), ("set_mode", ["charging_only"]),
        ("set_config", ["ask"]), ("hide_mode", ["developer_mode"])]
    assert usb_modes(usb) == ("charging_only", "ask", ["developer_mode"])
    settings = read_settings()
    assert (settings["internal/initialized"], settings["internal/usbDevMode"],
            settings["internal/usbDevModeConfig"]) == ("true", "true", "true")

    usb.clear()
    daemon.restart()
    assert peer_calls(usb, USB_METHODS) == []
    assert read_settings() == settings


def test_first_start_in_the_emulator_leaves_usb_modes_alone(daemon, mocks, emulator):
    usb = mocks.start("usbmoded", mode="developer_mode", config="developer_mode")
    daemon.start()
    assert peer_calls(usb, USB_METHODS) == []
    assert read_settings() == {"internal/initialized": "true"}
