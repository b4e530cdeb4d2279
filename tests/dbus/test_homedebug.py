"""Home debug over the bus: the daemon moves the simulated device's own debug
trees between "/" (an overlay) and "/home/.system" (a tmpfs of its own), and
reports failures through LastError."""

import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import for_all_users, read_settings, wait_until, write_settings
import debugtree
from debugtree import HOME, LIBRARY, SOURCES, at_root, debug_trees, home_of, reset_debug_trees, snapshot

FILLER = pathlib.Path("/var/tmp/filler")
RESERVE = 314572800
ATTACKER = pathlib.Path(os.environ["DEVMODE_SOURCE_DIR"]) / "tests/system/debugmove_attacker.py"
DEVMODECTL = pathlib.Path(os.environ["DEVMODE_BUILD_DIR"]) / "tools/devmodectl/devmodectl"


def lay_out_trees():
    (LIBRARY / "usr/bin").mkdir(parents=True, exist_ok=True)
    (LIBRARY / "usr/bin/tool.debug").write_bytes(os.urandom(64 * 1024 * 1024))
    (LIBRARY / ".build-id/ab").mkdir(parents=True, exist_ok=True)
    os.symlink("../../usr/bin/tool.debug", LIBRARY / ".build-id/ab/cdef.debug")
    (SOURCES / "tool/include").mkdir(parents=True, exist_ok=True)
    (SOURCES / "tool/include/tool.h").write_text("int tool(void);\n")
    os.symlink("include/tool.h", SOURCES / "tool/tool.h")


def at_home():
    """Both trees linked to their places at home, each with its marker."""
    return debugtree.at_home() and all((home_of(tree) / ".dummy").is_file() for tree in (LIBRARY, SOURCES))


@pytest.fixture
def trees():
    """Debug trees at root, as a device has them; afterwards empty again."""
    lay_out_trees()
    original = debug_trees()
    yield original
    reset_debug_trees()
    FILLER.unlink(missing_ok=True)


def assert_moves(service, signals, trees, to_home):
    """The request moves the trees, whole, and clears the error."""
    assert service.SetHomeDebugEnabled(to_home, False) is True
    signals.wait_for("HomeDebugEnabledChanged", to_home)
    assert service.LastError() == 0
    assert service.IsHomeDebugEnabled() is to_home
    assert at_home() if to_home else at_root()
    assert debug_trees() == trees


@pytest.fixture
def developer_mode(daemon):
    write_settings({"developermode/enabled": True, "internal/initialized": True})
    daemon.start()
    return daemon


def test_moves_the_trees_home_and_back(developer_mode, service, signals, trees):
    assert service.SetHomeDebugEnabled(True, False) is True
    # Asked again while the trees move: answered at once, no second move.
    assert service.SetHomeDebugEnabled(True, True) is True
    signals.wait_for("HomeDebugEnabledChanged", True)
    assert signals.of("HomeDebugEnabledChanged", settle=0.5) == [True]
    assert service.IsHomeDebugEnabled() is True
    assert service.LastError() == 0
    assert read_settings()["developermode/homeDebugEnabled"] == "true"
    assert at_home()
    assert debug_trees() == trees

    signals.clear()
    assert service.SetHomeDebugEnabled(False, False) is True
    signals.wait_for("HomeDebugEnabledChanged", False)
    assert signals.of("HomeDebugEnabledChanged", settle=0.5) == [False]
    assert service.IsHomeDebugEnabled() is False
    assert read_settings()["developermode/homeDebugEnabled"] == "false"
    assert at_root()
    assert debug_trees() == trees


def block_home():
    """A file where the home base should be: nothing can be moved there."""
    HOME.write_text("in the way\n")


def unblock_home():
    HOME.unlink()


def fill_root():
    """Leaves less room on "/" than moving back keeps free."""
    free = os.statvfs("/")
    with open(FILLER, "wb") as filler:
        os.posix_fallocate(filler.fileno(), 0, free.f_bavail * free.f_frsize - RESERVE + 16 * 1024 * 1024)


def empty_root():
    FILLER.unlink()


@pytest.mark.parametrize("to_home,obstruct,clear,error,line", [
    (True, block_home, unblock_home, 8, None),
    (False, fill_root, empty_root, 9, "Not enough space to move debug symbols back to root"),
], ids=["to home, nowhere to go", "back, no room at root"])
def test_a_move_that_cannot_happen_leaves_everything_in_place(developer_mode, service, signals, trees, to_home,
                                                              obstruct, clear, error, line):
    if not to_home:
        assert service.SetHomeDebugEnabled(True, False) is True
        signals.wait_for("HomeDebugEnabledChanged", True)
        signals.clear()
    obstruct()

    assert service.SetHomeDebugEnabled(to_home, False) is True
    signals.wait_for("HomeDebugEnabledChanged", not to_home)
    assert service.LastError() == error
    assert service.IsHomeDebugEnabled() is (not to_home)
    # Nothing is lost and the layout still matches the state.
    assert at_root() if to_home else at_home()
    assert debug_trees() == trees
    if line:
        assert any(line in entry for entry in developer_mode.log_lines())

    # Once the way is clear, the move goes ahead and clears the error.
    clear()
    signals.clear()
    assert_moves(service, signals, trees, to_home)


def half_way_home():
    """What a move home killed part way leaves: some files at home, no link."""
    target = home_of(LIBRARY) / "usr/bin"
    target.mkdir(parents=True)
    shutil.move(str(LIBRARY / "usr/bin/tool.debug"), str(target / "tool.debug"))


def half_way_back():
    """What a move back killed part way leaves: no link, some files at root."""
    for tree in (LIBRARY, SOURCES):
        tree.unlink()
        (home_of(tree) / ".dummy").unlink()
    (LIBRARY / "usr/bin").mkdir(parents=True)
    shutil.move(str(home_of(LIBRARY) / "usr/bin/tool.debug"), str(LIBRARY / "usr/bin/tool.debug"))


HALF_MOVED = "Debug trees found half moved by a move that was cut short:"


@pytest.mark.parametrize("enabled,leave_half_way,places", [
    (False, half_way_home, '"/usr/lib/debug" a folder, its home tree beside it and "/usr/src/debug" a folder'),
    (True, half_way_back, '"/usr/lib/debug" a folder, its home tree beside it '
                          'and "/usr/src/debug" missing, its home tree there'),
], ids=["off, trees half way home", "on, trees half way back"])
def test_a_request_for_the_value_in_place_puts_half_moved_trees_right(developer_mode, service, signals, trees,
                                                                      enabled, leave_half_way, places):
    if enabled:
        assert service.SetHomeDebugEnabled(True, False) is True
        signals.wait_for("HomeDebugEnabledChanged", True)
        signals.clear()
    # A daemon that starts on settled trees says nothing of them.
    assert not any(HALF_MOVED in line for line in developer_mode.log_lines())
    leave_half_way()
    # The next daemon finds the trees as the cut move left them, and says
    # where they are and what the next request does; it changes nothing yet.
    developer_mode.restart()
    found = [line for line in developer_mode.log_lines() if HALF_MOVED in line]
    assert len(found) == 1 and places in found[0], found
    assert "the next home debug request, on or off, moves both to where it asks" in found[0]
    assert home_of(LIBRARY).is_dir() and not LIBRARY.is_symlink()

    assert_moves(service, signals, trees, enabled)
    developer_mode.restart()
    assert len([line for line in developer_mode.log_lines() if HALF_MOVED in line]) == 1


def test_a_persons_own_link_with_home_debug_off_is_left_alone(developer_mode, service, signals, trees, tmp_path):
    # A failed move leaves an error to keep.
    block_home()
    assert service.SetHomeDebugEnabled(True, False) is True
    signals.wait_for("HomeDebugEnabledChanged", False)
    assert service.LastError() == 8
    unblock_home()
    signals.clear()
    # The library tree is a link of a person's own, to a place of theirs.
    own = tmp_path / "dbg"
    shutil.move(str(LIBRARY), str(own))
    os.symlink(own, LIBRARY)

    assert service.SetHomeDebugEnabled(False, False) is True
    assert signals.of("HomeDebugEnabledChanged", settle=1.0) == []
    assert service.LastError() == 8
    assert os.readlink(LIBRARY) == str(own)
    assert snapshot(own) == trees[LIBRARY]
    assert not HOME.exists()


def test_readers_of_the_files_a_move_removes_end_neither_the_daemon_nor_the_move(developer_mode, service, signals,
                                                                                trees):
    # Root's world-readable sources, opened by a user who owns nothing in the
    # trees, each just before the move removes it.
    folder = SOURCES / "many"
    folder.mkdir()
    for i in range(2000):
        (folder / f"{i}.c").write_text(f"int f{i};\n")
    expected = debug_trees()
    reader_script = for_all_users(ATTACKER)
    for to_home in (True, False, True, False):
        reader = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                   "/usr/bin/python3", str(reader_script), "open-next", os.path.realpath(folder)],
                                  stdout=subprocess.PIPE, text=True)
        assert reader.stdout.readline() == "ready\n"
        signals.clear()
        assert service.SetHomeDebugEnabled(to_home, False) is True
        wait_until(lambda: ("HomeDebugEnabledChanged", to_home) in signals.received
                   or developer_mode.process.poll() is not None, 120, "the end of the move")
        reader.terminate()
        opened = int(reader.communicate(timeout=30)[0].split()[-1])
        assert developer_mode.process.poll() is None, f"the daemon ended with {developer_mode.process.returncode}"
        assert opened > 0
        # Readers hold nothing back: the move is whole, with nothing kept.
        assert service.LastError() == 0
        assert at_home() if to_home else at_root()
        assert debug_trees() == expected
        assert not [name for name in os.listdir("/usr/src") if ".devmode-" in name]


def test_a_file_open_for_writing_is_kept_where_the_log_and_devmodectl_say_until_a_later_move(developer_mode, service,
                                                                                             signals, trees):
    writer = open(SOURCES / "tool/build.log", "w")
    writer.write("building\n")
    writer.flush()
    moved = subprocess.run([str(DEVMODECTL), "home-debug", "on"], capture_output=True, text=True, timeout=120)
    kept = [f"/usr/src/{name}" for name in os.listdir("/usr/src") if name.startswith("debug.devmode-kept-")]
    assert len(kept) == 1
    assert (moved.returncode, moved.stdout) == (0, f"home debug is on\nentries that changed during the move are kept "
                                                   f"in {kept[0]}; `devmodectl home-debug on` again moves them once "
                                                   f"they no longer change\n")
    assert f'devmode.system: 1 debug symbol entries that changed during the move are kept in "{kept[0]}"' in (
        developer_mode.log_lines())
    assert at_home()
    assert os.listdir(kept[0]) == ["tool"] and os.listdir(f"{kept[0]}/tool") == ["build.log"]

    # Once no one writes to it, a request for the value in place finishes the move.
    writer.close()
    signals.clear()
    assert service.SetHomeDebugEnabled(True, False) is True
    signals.wait_for("HomeDebugEnabledChanged", True)
    assert not os.path.exists(kept[0])
    assert (home_of(SOURCES) / "tool/build.log").read_text() == "building\n"
    assert at_home()
