"""The README's walk through the features, on the device that scripts/run-device
makes (its own set-up code, `run-device --set-up`), as a person types it into
the device's shell: every command prints what the README shows."""

import os
import pathlib
import re
import subprocess

import pytest

from debugtree import LIBRARY, debug_trees, digest

SOURCE_DIR = pathlib.Path(os.environ["DEVMODE_SOURCE_DIR"])
README = SOURCE_DIR / "README.md"
RUN_DEVICE = SOURCE_DIR / "scripts/run-device"
SECTION = "## Trying the features"
LOG = pathlib.Path("/var/log/developermoded.log")
PROGRESS = ("Waiting for ", "Still waiting for ")


def transcript():
    """[(command, [output line])] from the README section's code blocks, where a
    command is a line after the root prompt "# "."""
    text = README.read_text()
    assert SECTION in text, f"README.md has no section {SECTION!r}"
    section = re.split(r"^#+ ", text.split(SECTION, 1)[1], maxsplit=1, flags=re.MULTILINE)[0]
    steps = []
    for line in section.splitlines():
        if not line.startswith("    "):
            continue
        line = line[4:]
        if line.startswith("# "):
            steps.append((line[2:], []))
        else:
            assert steps, f"output before the first command: {line!r}"
            steps[-1][1].append(line)
    return steps


@pytest.fixture(scope="module")
def device():
    environment = dict(os.environ, BUILD_DIR=os.environ["DEVMODE_BUILD_DIR"])
    subprocess.run([str(RUN_DEVICE), "--set-up"], env=environment, check=True, timeout=120)
    # A debug tree of substance, to move and bring back unchanged.
    files = [path for path in LIBRARY.rglob("*.debug")]
    assert files and all(path.stat().st_size > 100_000 for path in files)
    return digest(debug_trees())


def test_the_readme_walk_prints_what_the_readme_shows(device):
    steps = transcript()
    commands = [command for command, _ in steps]
    for needed in ("devmodectl enable", "devmodectl remote on", "devmodectl validation on",
                   "devmodectl silent-install on", "devmodectl autotest on", "devmodectl home-debug on",
                   "devmodectl home-debug off", "devmodectl block", "devmodectl unblock"):
        assert needed in commands
    # Not the checkout's binary: a user reaches the copy on the PATH.
    assert any(command.startswith("runuser -u defaultuser -- devmodectl") for command in commands)

    for command, expected in steps:
        result = subprocess.run(["bash", "-c", command], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=300, cwd="/")
        shown = [line for line in result.stdout.splitlines() if not line.startswith(PROGRESS)]
        assert shown == expected, f"# {command}"
        failed = any(line.startswith("devmodectl: ") for line in expected)
        assert result.returncode == (1 if failed else 0), f"# {command}: {result.stdout}"

    # The debug trees went to /home/.system and came back as they were.
    assert digest(debug_trees()) == device
    assert not LIBRARY.is_symlink()


def test_devlog_shows_the_daemon_log_with_every_level(device):
    for command in (["devmodectl", "enable"], ["devmodectl", "validation", "on"],
                    ["runuser", "-u", "defaultuser", "--", "devmodectl", "block"]):
        subprocess.run(command, capture_output=True, timeout=60)
    shown = subprocess.run(["devlog"], capture_output=True, text=True, check=True, timeout=30).stdout
    assert shown == LOG.read_text()
    lines = [line.split(" ", 2)[2] for line in shown.splitlines()]
    assert "info devmode: Enabling validation" in lines
    assert any(line.startswith("warning devmode: Access is not allowed for ") for line in lines)
    assert any(line.startswith("debug devmode.system: ") for line in lines)
