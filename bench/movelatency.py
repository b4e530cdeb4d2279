#!/usr/bin/python3
"""Measures the p99 latency of IsEnabled over D-Bus while the daemon moves the
debug trees, against the same figure at rest, and writes its table row for
bench/measure.py.

  movelatency.py --build DIR --rows FILE [--rounds N] [--calls N] [--files N] [--megabytes M]

Runs only on a simulated device (bench/run starts one), whose /home is a
file system of its own: each move copies the whole tree. The daemon runs
with developer mode on; each round times IsEnabled at rest, asks as root for
the move (to home and back in turn) and times IsEnabled again while the move
runs, which must still be running when the sample ends. It also writes the
daemon's peak resident set over the moves (VmHWM) against its size at rest.
"""

import argparse
import os
import pathlib
import random
import statistics
import subprocess
import sys
import time

from measure import LOG_DIR, SERVICE, Service, Tools, prepare_device, spread

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests/dbus"))
from debugtree import LIBRARY, SOURCES, reset_debug_trees  # noqa: E402

GOAL = 2.0
RSS_GOAL_MIB = 64
MOVE_TIMEOUT = 600.0


class TreeGenerator:
    """Writes a tree like bench/movebench.cpp's, at the device's own root
    paths: two thirds of the files are library symbols, each with two
    build-id links (one into the tree, one out of it, dangling here), the
    rest sources with some header links. A few large files hold 60% of the
    bytes. Every tenth library file has a second name in another folder (a
    hard link), every fourth file an extended attribute, and every other
    large file is sparse: its data in eight extents, three times its data
    in all."""

    def __init__(self, files, megabytes):
        self.files = files
        self.bytes = megabytes << 20
        self.data = random.Random(42).randbytes(4 << 20)
        self.links = 0
        self.hard_links = 0
        self.written = 0

    def generate(self):
        large = max(4, self.files // 2000)
        large_size = self.bytes * 6 // 10 // large
        small_average = (self.bytes - large_size * large) // max(1, self.files - large)
        libraries = self.files * 2 // 3
        for i in range(self.files):
            size = large_size if i < large else small_average * (250 + (i * 7919) % 1500) // 1000
            sparse = i < large and i % 2 == 1
            if i < libraries:
                self.library(i, size, sparse)
            else:
                self.source(i, size)

    def library(self, i, size, sparse=False):
        package, name = f"pkg{i % 200}", f"lib{i}.so"
        path = LIBRARY / "usr/lib" / package / f"{name}.debug"
        self.file(path, size, sparse)
        if i % 10 == 5:
            second = LIBRARY / "usr/lib/compat" / f"{package}-{name}.debug"
            second.parent.mkdir(parents=True, exist_ok=True)
            os.link(path, second)
            self.hard_links += 1
        build_id = f"{i * 2654435761:x}".rjust(10, "0")
        link = LIBRARY / ".build-id" / build_id[:2] / build_id[2:]
        self.link(link.with_name(link.name + ".debug"), f"../../usr/lib/{package}/{name}.debug")
        self.link(link, f"../../../../../usr/lib/{package}/{name}")

    def source(self, i, size):
        package = SOURCES / f"pkg{i % 300}"
        self.file(package / "src" / f"file{i}.c", size)
        if i % 10 == 0:
            self.file(package / "include" / f"h{i}.h", 200)
            self.link(package / "src" / f"h{i}.h", f"../include/h{i}.h")

    def file(self, path, size, sparse=False):
        path.parent.mkdir(parents=True, exist_ok=True)
        extents = 8 if sparse else 1
        extent = size // extents
        with open(path, "wb") as out:
            for k in range(extents):
                length = size - extent * k if k + 1 == extents else extent
                start = extent * 3 * k if sparse else 0
                out.seek(start)
                written = 0
                while written < length:
                    offset = (start + written) % (len(self.data) // 2)
                    written += out.write(self.data[offset:offset + min(length - written, 1 << 20)])
            if sparse:
                out.truncate(size * 3)
            if self.written % 4 == 0:
                os.setxattr(out.fileno(), "user.package", bytes(path))
        self.written += 1

    def link(self, path, content):
        path.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(content, path)
        self.links += 1


def call(method, *arguments):
    """One call to the daemon as root; the reply's value as busctl prints it."""
    signature = ["b" * len(arguments)] if arguments else []
    result = subprocess.run(["busctl", "--system", "call", SERVICE, "/", SERVICE, method, *signature, *arguments],
                            check=True, stdout=subprocess.PIPE, text=True)
    return result.stdout.split()[1]


def home_debug():
    return call("IsHomeDebugEnabled") == "true"


def run_round(tools, calls, to_home):
    rest = tools.load("latency", SERVICE, SERVICE, calls, "IsEnabled")["IsEnabled"]
    started = time.monotonic()
    if call("SetHomeDebugEnabled", "true" if to_home else "false", "false") != "true":
        sys.exit("movelatency: SetHomeDebugEnabled was refused")
    moving = tools.load("latency", SERVICE, SERVICE, calls, "IsEnabled")["IsEnabled"]
    sampled = time.monotonic() - started
    # The state changes only when the move has succeeded: unchanged now, it
    # ran all through the sample.
    if home_debug() == to_home:
        sys.exit(f"movelatency: the move ended within the sample ({sampled:.1f} s); use a larger tree or "
                 "fewer calls")
    deadline = started + MOVE_TIMEOUT
    while home_debug() != to_home:
        if time.monotonic() > deadline:
            sys.exit(f"movelatency: the move did not succeed (LastError {call('LastError')})")
        time.sleep(0.05)
    return rest, moving, sampled, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--rows", type=pathlib.Path, required=True)
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--files", type=int, default=60000)
    parser.add_argument("--megabytes", type=int, default=512)
    options = parser.parse_args()
    if not os.environ.get("SIMDEVICE_ACTIVE"):
        sys.exit("movelatency: runs only on a simulated device (use bench/run)")

    tools = Tools(options.build)
    prepare_device(tools)
    reset_debug_trees()
    generator = TreeGenerator(options.files, options.megabytes)
    generator.generate()
    print(f"move latency: {options.files} files ({generator.links} links, {generator.hard_links} hard links), "
          f"{options.megabytes} MiB", file=sys.stderr, flush=True)
    rest, moving = [], []
    with open(LOG_DIR / "movelatency.log", "ab") as log:
        daemon = Service(tools, SERVICE, log)
        rest_rss = daemon.rss_kib()
        for index in range(options.rounds):
            to_home = index % 2 == 0
            figures = run_round(tools, options.calls, to_home)
            rest.append(figures[0]["p99"])
            moving.append(figures[1]["p99"])
            print(f"round {index + 1}/{options.rounds} ({'to home' if to_home else 'back'}): IsEnabled p50/p99 "
                  f"{figures[0]['p50']:.1f}/{figures[0]['p99']:.1f} µs at rest, "
                  f"{figures[1]['p50']:.1f}/{figures[1]['p99']:.1f} µs moving; sample {figures[2]:.1f} s, "
                  f"move {figures[3]:.1f} s", file=sys.stderr, flush=True)
        peak_rss = daemon.rss_kib("VmHWM")
        daemon.stop()
    reset_debug_trees()
    print(f"move memory: peak RSS {peak_rss / 1024:.1f} MiB over the moves, {rest_rss / 1024:.1f} MiB at rest",
          file=sys.stderr, flush=True)

    ratios = [a / b for a, b in zip(moving, rest)]
    met = "yes" if statistics.median(ratios) <= GOAL else "**no**"
    options.rows.write_text(
        f"| `IsEnabled` round trip p99 during a debug tree move ({options.files:,} files, {options.megabytes} MiB, "
        f"to home and back in turn) | during the move {spread(moving, 1)} µs | at rest {spread(rest, 1)} µs | "
        f"{spread(ratios, 2)}x | ≤ {GOAL:g}x | {met} |\n"
        f"| daemon's peak RSS (VmHWM) over those debug tree moves | {peak_rss / 1024:.1f} MiB | "
        f"at rest before them {rest_rss / 1024:.1f} MiB | — | ≤ {RSS_GOAL_MIB} MiB | "
        f"{'yes' if peak_rss <= RSS_GOAL_MIB * 1024 else '**no**'} |\n")


if __name__ == "__main__":
    main()
