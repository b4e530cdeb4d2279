"""What the journal gets from the daemon under the shipped unit's logging
environment: every line with its syslog priority in front (journald takes it
from standard error), debug lines among them, and the reason of each failure."""

import os
import pathlib
import re
import shlex

import pytest

from conftest import write_settings

ENABLED_SETTINGS = {"developermode/enabled": True, "internal/initialized": True}
SOURCE_DIR = pathlib.Path(os.environ["DEVMODE_SOURCE_DIR"])
UNIT = SOURCE_DIR / "dist/developermoded.service.in"


def unit_environment():
    """The unit's Environment= assignments as systemd reads them: quoted words,
    "%%" for a percent sign."""
    environment = {}
    for value in re.findall(r"^Environment=(.*)$", UNIT.read_text(), re.MULTILINE):
        for word in shlex.split(value):
            name, _, text = word.partition("=")
            assert "%" not in text.replace("%%", ""), f"an unescaped specifier in {word}"
            environment[name] = text.replace("%%", "%")
    return environment


@pytest.mark.parametrize("settings,method,arguments,reason", [
    # No developer mode signing keys on the device.
    ({}, "SetEnabled", [True],
     ["<6>devmode: Trying to enable developer mode",
      '<4>devmode.system: Failed to add the developer mode signing keys to the signature database '
      '"/var/lib/package-signatures"']),
    # No firewall on the bus: the peer's error is a debug line.
    (ENABLED_SETTINGS, "SetRemoteConnectionEnabled", [True],
     ["<6>devmode: Allowing remote connection",
      '<7>devmode.system: DBus call to iptables failed "The name net.connman was not provided by any .service '
      'files"',
      "<4>devmode: Failed to allow remote login"]),
])
def test_a_failure_leaves_its_reason_with_priorities(daemon, service, settings, method, arguments, reason):
    write_settings(settings)
    daemon.start(env=unit_environment())
    with pytest.raises(Exception):
        getattr(service, method)(*arguments)
    daemon.stop()
    lines = daemon.log_lines()
    assert lines and all(re.match(r"<[2-7]>devmode(\.system)?: ", line) for line in lines), lines
    found = [line for line in lines if line in reason]
    assert found == reason, lines
