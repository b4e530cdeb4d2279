"""The manual pages as the build makes them: they render without a warning,
devmodectl(1) describes every command and option of the program, and
developermoded(8) every method and signal of the bus interface and every
setting of the systemd unit."""

import gzip
import os
import pathlib
import re
import subprocess
import xml.etree.ElementTree as ElementTree

import pytest

SOURCE_DIR = pathlib.Path(os.environ["DEVMODE_SOURCE_DIR"])
BUILD_DIR = pathlib.Path(os.environ["DEVMODE_BUILD_DIR"])
PAGES = BUILD_DIR / "docs/man"
DEVMODECTL = BUILD_DIR / "tools/devmodectl/devmodectl"


def page(name):
    return gzip.decompress((PAGES / f"{name}.gz").read_bytes()).decode()


def bold(text):
    """The words that a page sets in bold."""
    # scdoc puts a zero-width "\\&" after every full stop.
    return set(re.findall(r"\\fB([^\\]+)\\fR", text.replace("\\&", "")))


@pytest.mark.parametrize("name", ["devmodectl.1", "developermoded.8"])
def test_page_renders_without_warnings(name):
    result = subprocess.run(["man", "--warnings", "-l", str(PAGES / f"{name}.gz")],
                            env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", LC_ALL="C.UTF-8"),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert "EXIT STATUS" in result.stdout or "BUS INTERFACE" in result.stdout


def test_client_page_describes_every_command_and_option():
    text = subprocess.run([str(DEVMODECTL), "--help"], capture_output=True, text=True, check=True).stdout
    commands = text.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    words = {line.split()[0] for line in commands.splitlines() if re.match(r"  \S", line)}
    options = set(re.findall(r"^\s+(?:-\w, )?(--[\w-]+)", text.split("Options:\n", 1)[1], re.MULTILINE))
    assert {"home-debug", "--timeout"} <= words | options
    described = bold(page("devmodectl.1"))
    assert words - described == set()
    assert options - described == set()


def test_daemon_page_describes_every_method_and_signal():
    interface = ElementTree.parse(SOURCE_DIR / "src/zorvex.developermode.xml").getroot().find("interface")
    members = {element.get("name") for element in interface if element.tag in ("method", "signal")}
    assert "SilentInstallationEnableChanged" in members
    assert members - bold(page("developermoded.8")) == set()


def test_daemon_page_describes_every_setting_of_the_unit():
    unit = (SOURCE_DIR / "dist/developermoded.service.in").read_text()
    settings = re.findall(r"^(\w+)=(.*)$", unit, re.MULTILINE)
    text = page("developermoded.8")
    described = bold(text)
    missing = {key for key, _ in settings if key not in ("Description", "Documentation")
               and not any(word == key or word.startswith(key + "=") for word in described)}
    assert missing == set(), "settings of the unit that developermoded(8) does not name"
    capabilities = {capability for key, value in settings if key == "CapabilityBoundingSet"
                    for capability in value.split()}
    assert "CAP_KILL" in capabilities
    assert {capability for capability in capabilities if capability not in text} == set()
