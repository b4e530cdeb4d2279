"""A debug tree of every kind of entry a move must keep (hard links,
extended attributes and ACLs, sparse files, links in and out of the tree,
special files, odd names), laid out by `lay_out`, and a manifest of every
field `cp -a` keeps, to tell whether a tree came through whole; the device's
own two debug trees, put back as a device starts with them by
`reset_debug_trees`, and a snapshot of them to compare before and after a
move."""

import hashlib
import os
import pathlib
import shutil
import socket
import stat
import struct
import time

KiB = 1024
MiB = 1024 * KiB
GiB = 1024 * MiB

# The device's debug trees, and where home debug keeps them.
LIBRARY = pathlib.Path("/usr/lib/debug")
SOURCES = pathlib.Path("/usr/src/debug")
DEBUG_TREES = (LIBRARY, SOURCES)
HOME = pathlib.Path("/home/.system")


def acl(*entries):
    """A POSIX ACL as "system.posix_acl_*" holds it: (tag, permissions, id)."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


NO_ID = 0xffffffff
ACCESS_ACL = acl((0x01, 7, NO_ID), (0x02, 6, 1000), (0x04, 5, NO_ID), (0x10, 7, NO_ID), (0x20, 4, NO_ID))
DEFAULT_ACL = acl((0x01, 7, NO_ID), (0x04, 5, NO_ID), (0x08, 5, 1001), (0x10, 7, NO_ID), (0x20, 5, NO_ID))
# cap_net_raw+ep
CAPABILITY = struct.pack("<IIIII", 0x02000001, 1 << 13, 0, 0, 0)

# The entries of a tree: (path, kind, details). Folders come before what they hold.
TABLE = [
    ("plain.debug", "file", {"data": b"ELF\x7f" * 1000}),
    ("empty.debug", "file", {"data": b""}),
    ("setuid-tool", "file", {"data": b"#!/bin/sh\n", "mode": 0o4755, "owner": (1000, 1001),
                             "xattrs": {"security.capability": CAPABILITY}}),
    ("setgid-tool", "file", {"data": b"x", "mode": 0o2711, "owner": (0, 1001)}),
    ("setgid-folder", "folder", {"mode": 0o2775, "owner": (0, 1001)}),
    ("setgid-folder/inside", "file", {"data": b"in", "owner": (0, 1001)}),
    ("sticky", "folder", {"mode": 0o1777}),
    ("owners", "folder", {"owner": (1000, 1000), "mode": 0o750}),
    ("owners/nobody", "file", {"data": b"n", "owner": (65534, 65534), "mode": 0o600}),
    ("owners/unnamed", "file", {"data": b"u", "owner": (123456, 654321)}),
    ("linked", "folder", {}),
    ("linked/first.debug", "file", {"data": os.urandom(64 * KiB), "mode": 0o640, "owner": (1000, 1001),
                                    "xattrs": {"user.build": b"7"}}),
    ("linked/second.debug", "hardlink", {"to": "linked/first.debug"}),
    ("owners/third.debug", "hardlink", {"to": "linked/first.debug"}),
    ("attributes.debug", "file", {"data": b"a", "xattrs": {
        "user.origin": b"build 7", "user.empty": b"", "user.binary": bytes(range(256)),
        "trusted.devmode": b"t", "security.devmode": b"label"}}),
    ("acl-file", "file", {"data": b"acl", "xattrs": {"system.posix_acl_access": ACCESS_ACL}}),
    ("acl-folder", "folder", {"xattrs": {"system.posix_acl_access": ACCESS_ACL,
                                         "system.posix_acl_default": DEFAULT_ACL}}),
    ("acl-folder/inherited", "file", {"data": b"inherits the default ACL"}),
    ("acl-folder/sub", "folder", {}),
    ("acl-folder/own", "file", {"data": b"no ACL of its own", "drop_acl": True}),
    ("sparse.debug", "sparse", {"size": 3 * GiB, "extents": [(1 * GiB, 4 * KiB)]}),
    ("holes.debug", "sparse", {"size": 8 * MiB + 5, "extents": [(0, 4 * KiB), (4 * MiB, 8 * KiB)]}),
    ("fifo", "fifo", {"mode": 0o640, "owner": (1000, 1001)}),
    ("char", "device", {"type": stat.S_IFCHR, "device": (1, 3)}),
    ("block", "device", {"type": stat.S_IFBLK, "device": (7, 200)}),
    ("socket", "socket", {}),
    ("link-out", "symlink", {"to": "/usr/bin/tool", "owner": (1000, 1001)}),
    ("link-in.debug", "symlink", {"to": "linked/first.debug", "xattrs": {"trusted.link": b"l"}}),
    ("dangling", "symlink", {"to": "nowhere/at/all"}),
    ("odd names", "folder", {}),
    ("odd names/-leading dash", "file", {"data": b"1"}),
    ("odd names/new\nline", "file", {"data": b"2"}),
    ("odd names/ spaced ", "file", {"data": b"3"}),
    ("odd names/.hidden", "file", {"data": b"4"}),
    ("odd names/" + "n" * 255, "file", {"data": b"5"}),
    (os.fsdecode(b"odd names/bytes \xff\xfe"), "file", {"data": b"6"}),
    ("odd names/quote\"'\\", "symlink", {"to": "new\nline"}),
    ("empty-folder", "folder", {"mode": 0o700}),
]


def make_entry(path, kind, details):
    if kind == "file":
        path.write_bytes(details["data"])
    elif kind == "sparse":
        with open(path, "wb") as file:
            file.truncate(details["size"])
            for offset, length in details["extents"]:
                file.seek(offset)
                file.write(os.urandom(length))
    elif kind == "folder":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        os.mknod(path, details["type"] | 0o600, os.makedev(*details["device"]))
    elif kind == "socket":
        with socket.socket(socket.AF_UNIX) as listening:
            listening.bind(os.fsencode(path))
    elif kind == "symlink":
        os.symlink(details["to"], path)


def lay_out(tree, table=TABLE):
    """The table in `tree`, each entry with its owner, mode, attributes and
    then its times (folders after what they hold, as a new entry changes
    its folder's times). Access times lie an hour ahead, after the change
    times that setting them gives, so that reading the tree leaves them."""
    root = pathlib.Path(tree)
    for name, kind, details in table:
        path = root / name
        if kind == "hardlink":
            os.link(root / details["to"], path)
            continue
        make_entry(path, kind, details)
        os.chown(path, *details.get("owner", (0, 0)), follow_symlinks=False)
        if kind != "symlink":
            os.chmod(path, details.get("mode", 0o755 if kind == "folder" else 0o644))
        for attribute, value in details.get("xattrs", {}).items():
            os.setxattr(path, attribute, value, follow_symlinks=False)
        if details.get("drop_acl"):
            os.removexattr(path, "system.posix_acl_access")
    now = time.time_ns()
    for number, (name, kind, details) in reversed(list(enumerate(table))):
        times = (now + 3600 * 10**9 + number * 1013, 10**18 + number * 987654321)
        os.utime(root / name, ns=times, follow_symlinks=False)


def extents(fd, size):
    """(offset, length) of the data of a file, holes left out."""
    found, offset = [], 0
    while offset < size:
        try:
            data = os.lseek(fd, offset, os.SEEK_DATA)
        except OSError:
            break
        hole = min(os.lseek(fd, data, os.SEEK_HOLE), size)
        found.append((data, hole - data))
        offset = hole
    return found


def named_by_link(top, folder, content):
    """What a link names: a path in its tree as ("tree", path below it),
    any other path as it is. The move writes each link relative to its new
    folder, so that it names the same file there; `cp -a` keeps the text."""
    target = os.path.normpath(os.path.join(folder, content))
    if target == top or target.startswith(top + b"/"):
        return ("tree", os.path.relpath(target, top))
    return target


def manifest(tree):
    """{relative path: every field `cp -a` keeps} of the entries in `tree`,
    hard-linked names as a group, links by what they name; the marker of a
    home tree left out."""
    top = os.fsencode(tree)
    entries, inodes = {}, {}
    for folder, folders, files in os.walk(top):
        for name in folders + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, top)
            if relative == b".dummy":
                continue
            info = os.lstat(path)
            entry = {
                "type": stat.S_IFMT(info.st_mode), "mode": oct(stat.S_IMODE(info.st_mode)),
                "owner": (info.st_uid, info.st_gid),
                "times": (info.st_atime_ns, info.st_mtime_ns),
                "xattrs": {attribute: os.getxattr(path, attribute, follow_symlinks=False)
                           for attribute in sorted(os.listxattr(path, follow_symlinks=False))},
            }
            if stat.S_ISREG(info.st_mode):
                fd = os.open(path, os.O_RDONLY | os.O_NOATIME)
                try:
                    entry["size"] = info.st_size
                    entry["extents"] = extents(fd, info.st_size)
                    digest = hashlib.sha256()
                    for offset, length in entry["extents"]:
                        digest.update(os.pread(fd, length, offset))
                    entry["data"] = digest.hexdigest()
                finally:
                    os.close(fd)
            elif stat.S_ISLNK(info.st_mode):
                entry["target"] = named_by_link(top, folder, os.readlink(path))
            elif stat.S_ISCHR(info.st_mode) or stat.S_ISBLK(info.st_mode):
                entry["device"] = (os.major(info.st_rdev), os.minor(info.st_rdev))
            if not stat.S_ISDIR(info.st_mode):
                inodes.setdefault((info.st_dev, info.st_ino), []).append(relative)
            entries[relative] = entry
    for names in inodes.values():
        for name in names:
            entries[name]["names"] = sorted(names)
    return entries


def differences(actual, expected):
    """The fields that differ, entry by entry, for a readable failure."""
    found = []
    for name in sorted(set(actual) | set(expected)):
        if name not in actual or name not in expected:
            found.append((name, "only in the " + ("move" if name in actual else "copy")))
            continue
        for field in sorted(set(actual[name]) | set(expected[name])):
            if actual[name].get(field) != expected[name].get(field):
                found.append((name, field, actual[name].get(field), expected[name].get(field)))
    return found


def home_of(tree):
    """Where a debug tree lies while home debug is on."""
    return HOME / tree.relative_to("/")


def at_home():
    """Both debug trees are links to their places at home."""
    return all(tree.is_symlink() and os.readlink(tree) == str(home_of(tree)) for tree in DEBUG_TREES)


def at_root():
    """Both debug trees are folders at root, with nothing of them at home."""
    return all(tree.is_dir() and not tree.is_symlink() and not home_of(tree).exists() for tree in DEBUG_TREES)


def reset_debug_trees():
    """Back to the layout a simulated device starts with: empty debug trees
    at root and nothing at home (whatever a test left there, a file in the
    way included)."""
    for tree in DEBUG_TREES:
        if tree.is_symlink():
            tree.unlink()
        shutil.rmtree(tree, ignore_errors=True)
        tree.mkdir(parents=True)
    if HOME.is_symlink() or (HOME.exists() and not HOME.is_dir()):
        HOME.unlink()
    elif HOME.exists():
        shutil.rmtree(HOME)


def snapshot(tree):
    """{relative path: entry} of what the device reaches below `tree`: the
    manifest's fields, each link's own text too, and a file's modification
    time. Left out: the times of folders (entries coming and going change
    them) and access times (the move reading the files changes them)."""
    entries = manifest(tree)
    for relative, entry in entries.items():
        _, mtime = entry.pop("times")
        if not stat.S_ISDIR(entry["type"]):
            entry["mtime"] = mtime
        if stat.S_ISLNK(entry["type"]):
            entry["text"] = os.readlink(os.path.join(os.fsencode(tree), relative))
    return entries


def debug_trees():
    """{tree: snapshot} of both debug trees."""
    return {tree: snapshot(tree) for tree in DEBUG_TREES}


def digest(trees):
    """One checksum of snapshots of trees, to keep for a later comparison."""
    ordered = sorted((str(tree), sorted((name, sorted(entry.items())) for name, entry in entries.items()))
                     for tree, entries in trees.items())
    return hashlib.sha256(repr(ordered).encode()).hexdigest()


def tree_changes(found, expected):
    """The entries of snapshots of trees that differ, in a few words."""
    changes = []
    for tree in sorted(set(found) | set(expected)):
        now, before = found.get(tree, {}), expected.get(tree, {})
        for name in sorted(set(now) | set(before)):
            if now.get(name) != before.get(name):
                fields = sorted(field for field in set(now.get(name, {})) | set(before.get(name, {}))
                                if now.get(name, {}).get(field) != before.get(name, {}).get(field))
                changes.append(f"{tree}/{os.fsdecode(name)}: "
                               + ("missing" if name not in now else "not in the tree" if name not in before
                                  else ", ".join(fields)))
    return changes
