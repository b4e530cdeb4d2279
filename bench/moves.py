#!/usr/bin/python3
"""Runs the debug tree move benchmark (bench/movebench.sh) over three tree
sizes on the simulated device, writes the table rows of the largest size for
bench/measure.py, and plots all sizes, ours against the by-hand ways. The
trees have hard links, extended attributes and sparse files. With --today,
it also times today's move (another build's debugmove_tool) against ours at
the largest size on a tree without them, which both moves copy alike: the
cost of the durable order. It times the move of a tree of a few large files
too (--large, 8 files of 64 MiB by default), and writes the limit rows: the
move across file systems against the same bytes written as one file with
`dd` + `sync` onto the same file system (the disk's own speed).

  moves.py --binary MOVEBENCH --rows FILE --plot PNG [--rounds N] [--sizes FILES:MIB,...]
           [--large FILES:MIB] [--today TOOL --today-name NAME]
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROW = re.compile(r"^(across|within|limit)\s+(to home|back)\s+" + r"\s+".join([r"([0-9.]+)"] * 6) + r"\s+([0-9.]+)x\s*$")
BY_HAND = {
    "across": "`cp -a` + `sync` + `rm -rf`",
    "within": "`cp -al` + `rm -rf`",
}
GOAL = 1.0
DURABLE_GOAL = 1.1
LIMIT = "the same bytes as one file by `dd` + `sync`"


def run_size(options, files, megabytes, images, extra=()):
    command = [str(HERE / "movebench.sh"), "--images-dir", str(images), "--binary", str(options.binary),
               "--files", str(files), "--megabytes", str(megabytes), "--rounds", str(options.rounds), *extra]
    output = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    sys.stderr.write(output)
    rows = {}
    for line in output.splitlines():
        match = ROW.match(line)
        if match:
            numbers = [float(value) for value in match.groups()[2:]]
            rows[(match.group(1), match.group(2))] = {"ours": numbers[0:3], "hand": numbers[3:6],
                                                       "ratio": numbers[6]}
    if not {(scenario, direction) for scenario in ("across", "within")
            for direction in ("to home", "back")} <= rows.keys():
        sys.exit("moves: movebench printed no figures that this script knows")
    return rows


def table_rows(files, megabytes, rows, reference=None, goal=GOAL, shape="hard links, attributes, sparse files"):
    """Rows against the by-hand ways, or against `reference` (today's move)."""
    lines = []
    for (scenario, direction), row in rows.items():
        if scenario == "limit":
            continue
        where = "across file systems" if scenario == "across" else "within one file system"
        ours = " / ".join(f"{value:.2f}" for value in row["ours"])
        hand = " / ".join(f"{value:.2f}" for value in row["hand"])
        met = "yes" if row["ratio"] <= goal else "**no**"
        if reference:
            what = f"durable order: debug tree move {where}, {direction} ({files:,} files, {megabytes} MiB, plain tree)"
        else:
            what = f"debug tree move {where}, {direction} ({files:,} files, {megabytes} MiB, {shape})"
        lines.append(f"| {what} | daemon's move {ours} s | {reference or BY_HAND[scenario]} {hand} s | "
                     f"{row['ratio']:.2f}x (of medians) | ≤ {goal}x | {met} |")
    return lines


def limit_rows(files, megabytes, rows):
    """The move across file systems against the disk's own speed: no goal, the distance."""
    lines = []
    for direction in ("to home", "back"):
        row = rows[("limit", direction)]
        ours = " / ".join(f"{value:.2f}" for value in row["ours"])
        limit = " / ".join(f"{value:.2f}" for value in row["hand"])
        lines.append(f"| limit: debug tree move across file systems, {direction} ({files:,} files, {megabytes} MiB) | "
                     f"daemon's move {ours} s | {LIMIT} {limit} s | {row['ratio']:.2f}x (of medians) | — | — |")
    return lines


def plot(results, png):
    if not shutil.which("gnuplot"):
        sys.exit("moves: gnuplot is not installed (apt-get install gnuplot-nox)")
    with tempfile.TemporaryDirectory() as work:
        data = pathlib.Path(work) / "moves.dat"
        with data.open("w") as out:
            out.write("# files MiB ours_across hand_across ours_within hand_within (median s, to home + back)\n")
            for files, megabytes, rows in results:
                total = {key: rows[(key[0], "to home")][key[1]][1] + rows[(key[0], "back")][key[1]][1]
                         for key in (("across", "ours"), ("across", "hand"), ("within", "ours"), ("within", "hand"))}
                out.write(f"{files} {megabytes} {total[('across', 'ours')]} {total[('across', 'hand')]} "
                          f"{total[('within', 'ours')]} {total[('within', 'hand')]}\n")
        tics = ", ".join(f'"{files:,}\\n{megabytes} MiB" {files}' for files, megabytes, _ in results)
        script = f"""
set terminal pngcairo size 900,560 font ",11"
set output "{png}"
set title "Debug trees to home and back (median of rounds)"
set xlabel "tree size (files; MiB in labels)"
set ylabel "seconds"
set key top left
set grid
set xtics ({tics})
set xrange [{0.8 * results[0][0]}:{1.05 * results[-1][0]}]
set yrange [0:*]
set bmargin 5
set xlabel offset 0,-1
plot "{data}" using 1:3 with linespoints lw 2 title "daemon, across file systems", \\
     "{data}" using 1:4 with linespoints lw 2 dt 2 title "cp -a + sync + rm -rf, across", \\
     "{data}" using 1:5 with linespoints lw 2 title "daemon, within one file system", \\
     "{data}" using 1:6 with linespoints lw 2 dt 2 title "cp -al + rm -rf, within"
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", type=pathlib.Path, required=True)
    parser.add_argument("--rows", type=pathlib.Path, required=True)
    parser.add_argument("--plot", type=pathlib.Path, required=True)
    parser.add_argument("--images-dir", type=pathlib.Path, required=True,
                        help="where the file system images go (a disk, so that sync means something)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sizes", default="7500:128,15000:256,30000:512")
    parser.add_argument("--large", default="8:512", help="the tree of a few large files, FILES:MIB")
    parser.add_argument("--today", type=pathlib.Path, help="today's move tool (tests/system/debugmove_tool)")
    parser.add_argument("--today-name", default="today's move", help="what --today was built from")
    options = parser.parse_args()
    if not os.environ.get("SIMDEVICE_ACTIVE"):
        sys.exit("moves: runs only on a simulated device (use bench/run)")

    sizes = sorted(tuple(int(part) for part in size.split(":")) for size in options.sizes.split(","))
    results = []
    for files, megabytes in sizes:
        print(f"move benchmark: {files} files, {megabytes} MiB", file=sys.stderr, flush=True)
        results.append((files, megabytes, run_size(options, files, megabytes, options.images_dir)))
    files, megabytes, rows = max(results, key=lambda result: result[0])
    lines = table_rows(files, megabytes, rows) + limit_rows(files, megabytes, rows)
    large_files, large_megabytes = (int(part) for part in options.large.split(":"))
    print(f"move benchmark: {large_files} large files, {large_megabytes} MiB", file=sys.stderr, flush=True)
    large = run_size(options, large_files, large_megabytes, options.images_dir, ["--large", "yes", "--plain", "yes"])
    lines += table_rows(large_files, large_megabytes, large, shape="large files only")
    lines += limit_rows(large_files, large_megabytes, large)
    if options.today:
        print(f"durable order: {files} files, {megabytes} MiB, against {options.today_name}", file=sys.stderr,
              flush=True)
        today = run_size(options, files, megabytes, options.images_dir,
                         ["--plain", "yes", "--today", str(options.today)])
        lines += table_rows(files, megabytes, today, reference=options.today_name, goal=DURABLE_GOAL)
    options.rows.write_text("\n".join(lines) + "\n")
    plot(results, options.plot)


if __name__ == "__main__":
    main()
