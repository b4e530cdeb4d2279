"""The checker of the durable order of a move (durableorder), on small
traces of a file copied to home: the durable order, and changes to it that
a power cut could turn into lost data."""

import pytest

import durableorder

LIBRARY = "/usr/lib/debug"
MOUNTS = ["/", "/home"]
PARTIAL = "/home/.system/usr/lib/debug/.devmode-partial-1-0"
FOLDER = "/home/.system/usr/lib/debug"

# A file copied to home the durable way: made under a partial name, synced,
# renamed into place, synced again, and only then its source removed.
GOOD = f"""\
100 openat(AT_FDCWD</>, "{LIBRARY}", O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_DIRECTORY) = 5<{LIBRARY}>
100 mkdirat(4</home/.system/usr/lib>, "debug", 0755) = 0
100 openat(4</home/.system/usr/lib>, "debug", O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_DIRECTORY) = 6<{FOLDER}>
100 openat(5<{LIBRARY}>, "a b\\n.debug", O_RDONLY|O_NOFOLLOW|O_CLOEXEC) = 7<{LIBRARY}/a b\\n.debug>
100 openat(6<{FOLDER}>, ".devmode-partial-1-0", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600) = 8<{PARTIAL}>
100 copy_file_range(7<{LIBRARY}/a b\\n.debug>, NULL, 8<{PARTIAL}>, NULL, 1073741824, 0) = 4096
100 fchown(8<{PARTIAL}>, 0, 0) = 0
100 fsetxattr(8<{PARTIAL}>, "user.origin", "x", 1, 0) = 0
100 fchmod(8<{PARTIAL}>, 0644) = 0
100 utimensat(8<{PARTIAL}>, NULL, [{{tv_sec=1, tv_nsec=0}}, {{tv_sec=1, tv_nsec=0}}], 0) = 0
100 close(8<{PARTIAL}>) = 0
100 symlinkat("a b\\n.debug", 6<{FOLDER}>, "link.debug") = 0
100 fchownat(6<{FOLDER}>, "link.debug", 0, 0, AT_SYMLINK_NOFOLLOW) = 0
100 syncfs(6<{FOLDER}>) = 0
100 renameat2(6<{FOLDER}>, ".devmode-partial-1-0", 6<{FOLDER}>, "a b\\n.debug", RENAME_NOREPLACE) = 0
100 linkat(6<{FOLDER}>, "a b\\n.debug", 6<{FOLDER}>, "second.debug", 0) = 0
100 syncfs(6<{FOLDER}>) = 0
100 unlinkat(5<{LIBRARY}>, "a b\\n.debug", 0) = 0
100 unlinkat(5<{LIBRARY}>, "link.debug", 0) = 0
100 unlinkat(AT_FDCWD</>, "{LIBRARY}", AT_REMOVEDIR) = 0
""".splitlines()


def line_of(log, start):
    return next(i for i, line in enumerate(log) if line.startswith("100 " + start))


def without(start):
    def change(log):
        del log[line_of(log, start)]
    return change


def moved(start, after):
    """Moves the first line beginning with `start` to just after the one with `after`."""
    def change(log):
        line = log.pop(line_of(log, start))
        log.insert(line_of(log, after) + 1, line)
    return change


def replaced(old, new):
    def change(log):
        log[line_of(log, old)] = new
    return change


def both(*changes):
    def change(log):
        for each in changes:
            each(log)
    return change


def last_replaced(start, new=None):
    """The last line that begins with `start` replaced by `new`, or removed."""
    def change(log):
        index = max(i for i, line in enumerate(log) if line.startswith("100 " + start))
        log[index:index + 1] = [new] if new else []
    return change


def sync_in_a_thread(before=None, returns_after=None):
    """The first sync runs on another thread, beginning before the line that
    begins with `before` (or where it stood) and returning after the line
    that begins with `returns_after` (or at once)."""
    def change(log):
        del log[line_of(log, "syncfs")]
        begin = line_of(log, before) if before else line_of(log, "renameat2")
        log.insert(begin, f"101 syncfs(6<{FOLDER}> <unfinished ...>")
        end = line_of(log, returns_after) + 1 if returns_after else begin + 1
        log.insert(end, "101 <... syncfs resumed>) = 0")
    return change


def fsync_of_the_copy(log):
    """fsync of the copy before it is closed instead of the first sync."""
    log.insert(line_of(log, "close(8"), f"100 fsync(8<{PARTIAL}>) = 0")
    del log[line_of(log, "syncfs")]


def linked_before_the_sync(log):
    """The second name is made from the partial one before the sync."""
    del log[line_of(log, "linkat")]
    log.insert(line_of(log, "syncfs"),
               f'100 linkat(6<{FOLDER}>, ".devmode-partial-1-0", 6<{FOLDER}>, "second.debug", 0) = 0')


def check(log):
    return durableorder.check(log, MOUNTS, [(LIBRARY, FOLDER)])


# The source tree exchanged for the link that replaces it, then emptied.
EXCHANGED = "/usr/lib/.devmode-partial-1-9"
EXCHANGE = [
    f'100 symlinkat("{FOLDER}", 3</usr/lib>, ".devmode-partial-1-9") = 0',
    f'100 renameat2(3</usr/lib>, ".devmode-partial-1-9", 3</usr/lib>, "debug", RENAME_EXCHANGE) = 0',
    f'100 unlinkat(5<{EXCHANGED}>, "a b\\n.debug", 0) = 0',
    f'100 unlinkat(3</usr/lib>, ".devmode-partial-1-9", AT_REMOVEDIR) = 0',
]


@pytest.mark.parametrize("where,sound", [
    ("unlinkat(5", True),
    ("renameat2", False),
], ids=["after the last sync", "before the copies have their final names"])
def test_the_checker_follows_a_source_tree_exchanged_for_its_link(where, sound):
    log = [line for line in GOOD if not line.startswith("100 unlinkat")]
    index = max(i for i, line in enumerate(log) if line.startswith("100 " + where)) if where != "unlinkat(5" \
        else len(log)
    log[index:index] = EXCHANGE
    checker = check(log)
    assert (checker.violations == []) is sound, checker.violations
    # The exchange takes the tree off its name; what follows empties it.
    assert checker.source_removals == 3


MARKER = (f'100 openat(6<{FOLDER}>, ".dummy", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0644) '
          f'= 9<{FOLDER}/.dummy>')


@pytest.mark.parametrize("after,sound", [
    ("openat(4", True),
    ("syncfs", False),
], ids=["before the syncs", "after the last sync"])
def test_the_checker_tells_a_marker_not_durable_at_the_switch(after, sound):
    log = [line for line in GOOD if not line.startswith("100 unlinkat")] + EXCHANGE
    index = max(i for i, line in enumerate(log) if line.startswith("100 " + after))
    log.insert(index + 1, MARKER)
    violations = check(log).violations
    assert (violations == []) is sound, violations
    assert sound or any("marker" in violation for violation in violations), violations


def test_the_checker_accepts_a_durable_order():
    checker = check(GOOD)
    assert checker.violations == []
    assert (checker.renamed_copies, checker.source_removals) == (2, 3)


@pytest.mark.parametrize("change,sound", [
    (fsync_of_the_copy, True),
    (sync_in_a_thread(), True),
    (moved("renameat2", "symlinkat"), False),
    (linked_before_the_sync, False),
    (both(moved("close(8", "renameat2"), moved("fchmod", "syncfs")), True),
    (both(moved("close(8", "renameat2"), moved("copy_file_range", "syncfs")), False),
    (replaced("syncfs", f"100 syncfs(5<{LIBRARY}>) = 0"), False),
    (replaced("syncfs", f"100 fsync(6<{FOLDER}>) = 0"), False),
    (sync_in_a_thread(returns_after="renameat2"), False),
    (sync_in_a_thread(before="copy_file_range"), False),
    (last_replaced("syncfs"), False),
    (without("renameat2"), False),
    (last_replaced("syncfs", f"100 fsync(6<{FOLDER}>) = 0"), True),
    (both(moved("fchownat", "renameat2"), last_replaced("syncfs", f"100 fsync(6<{FOLDER}>) = 0")),
     False),
    (moved("fchownat", "unlinkat(5"), False),
], ids=["fsync of the copy", "a sync on another thread",
        "renamed before the sync", "linked before the sync", "mode changed after the first sync",
        "data written after the sync",
        "synced the source file system", "fsync of the folder does not cover a file's data",
        "a sync still running when the rename begins", "data written while the sync runs",
        "source removed before the new names are synced",
        "source removed while its copy has no final name",
        "fsync of the folder for its new names",
        "fsync of the folder does not cover a new link's owner",
        "a new link changed after the last sync"])
def test_the_checker_tells_a_broken_order(change, sound):
    log = list(GOOD)
    change(log)
    assert (check(log).violations == []) is sound, "\n".join(log)


SUB = FOLDER + "/.devmode-partial-1-1"
FOLDER_STEPS = {
    "made": [f'100 mkdirat(6<{FOLDER}>, ".devmode-partial-1-1", 0700) = 0',
             f'100 openat(6<{FOLDER}>, ".devmode-partial-1-1", O_RDONLY|O_DIRECTORY) = 9<{SUB}>',
             f'100 openat(9<{SUB}>, "f", O_WRONLY|O_CREAT|O_EXCL, 0600) = 10<{SUB}/f>'],
    "written": [f'100 write(10<{SUB}/f>, "data", 4) = 4'],
    "synced": [f'100 syncfs(6<{FOLDER}>) = 0'],
    "linked": [f'100 linkat(9<{SUB}>, "f", 9<{SUB}>, "g", 0) = 0'],
    "renamed": [f'100 renameat2(6<{FOLDER}>, ".devmode-partial-1-1", 6<{FOLDER}>, "sub", 0) = 0'],
    "file renamed": [f'100 renameat2(6<{FOLDER}>, "sub/f", 6<{FOLDER}>, "sub/g", 0) = 0'],
}


# A folder made under a partial name and filled: names given inside it are
# not final yet; renaming it names what it holds, whose data must be durable
# (its names and the rest are kept in order with the rename).
@pytest.mark.parametrize("steps,violation", [
    ("made written synced renamed", None),
    ("made synced written renamed", "'/home/.system/usr/lib/debug/.devmode-partial-1-1/f'"),
    ("made synced renamed written file renamed", "'/home/.system/usr/lib/debug/sub/f'"),
    ("made written renamed synced", "'/home/.system/usr/lib/debug/.devmode-partial-1-1'"),
    ("made written linked synced renamed", None),
    ("made written synced linked renamed", None),
])
def test_the_checker_follows_a_folder_and_what_it_holds(steps, violation):
    log = []
    for step in steps.replace("file renamed", "file_renamed").split():
        log += FOLDER_STEPS[step.replace("_", " ")]
    violations = check(log).violations
    if violation is None:
        assert violations == []
    else:
        assert len(violations) == 1 and violation in violations[0], violations


# Moving back: the target tree made under a partial name, synced, exchanged
# for the link at its final name, and the folder that holds it synced.
BUILT = "/usr/lib/.devmode-partial-2-0"
BACK = [
    f'200 mkdirat(3</usr/lib>, ".devmode-partial-2-0", 0755) = 0',
    f'200 openat(3</usr/lib>, ".devmode-partial-2-0", O_RDONLY|O_DIRECTORY) = 4<{BUILT}>',
    f'200 openat(4<{BUILT}>, ".devmode-partial-2-1", O_WRONLY|O_CREAT|O_EXCL, 0600) = 5<{BUILT}/.devmode-partial-2-1>',
    f'200 write(5<{BUILT}/.devmode-partial-2-1>, "data", 4) = 4',
    f'200 syncfs(4<{BUILT}>) = 0',
    f'200 renameat2(4<{BUILT}>, ".devmode-partial-2-1", 4<{BUILT}>, "a.debug", RENAME_NOREPLACE) = 0',
    f'200 syncfs(4<{BUILT}>) = 0',
    f'200 renameat2(3</usr/lib>, ".devmode-partial-2-0", 3</usr/lib>, "debug", RENAME_EXCHANGE) = 0',
    '200 fsync(3</usr/lib>) = 0',
    f'200 unlinkat(6<{FOLDER}>, "a.debug", 0) = 0',
]


@pytest.mark.parametrize("left_out,sound", [
    (None, True),
    ("fsync(3", False),
    ("renameat2(3", False),
    ("syncfs", False),
], ids=["in order", "the exchange not synced", "no exchange: the copy never has its final name",
        "the copy's data not synced before its rename"])
def test_the_checker_follows_a_target_tree_exchanged_into_place(left_out, sound):
    log = [line for line in BACK if not left_out or not line.startswith("200 " + left_out)]
    checker = durableorder.check(log, MOUNTS, [(FOLDER, LIBRARY)])
    assert (checker.violations == []) is sound, checker.violations
    assert checker.source_removals == 1
