#!/usr/bin/python3
"""Measures the daemon against the bus's own floor and against a minimal Qt
D-Bus service, side by side in the same run, and prints one table.

Runs only on a simulated device (bench/run starts one): it starts the daemon
binary, writes the device's settings file and activation files, and talks to
the device's private system bus.

Every figure is measured in each of several rounds; the table gives min,
median and max over the rounds, for the absolute figures and for the ratio
of each round's pair.
"""

import argparse
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import time

SERVICE = "zorvex.developermode"
MINIMAL = "zorvex.benchmark.minimal"
SETTINGS_FILE = pathlib.Path("/var/lib/vestrand/vestrand.conf")
# Developer mode on, so that a privileged Set request passes the gate and
# finds its value in place (validation is off when no key says otherwise).
SETTINGS = "[developermode]\nenabled=true\n"
SET_REQUEST = "SetValidationEnabled:false"
SERVICE_DIR = pathlib.Path("/run/simdevice/services")
LOG_DIR = pathlib.Path("/run/simdevice/bench")
# As the device's unit runs it: every level, each line with its priority.
DAEMON_ENV = {"QT_LOGGING_RULES": "devmode*.debug=true",
              "QT_MESSAGE_PATTERN": "%{if-debug}<7>%{endif}%{if-info}<6>%{endif}%{if-warning}<4>%{endif}"
                                    "%{if-critical}<3>%{endif}%{if-fatal}<2>%{endif}%{category}: %{message}"}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Tools:
    def __init__(self, build):
        self.daemon = build / "src" / "developermoded"
        self.minimal = build / "bench" / "minimalservice"
        self.client = build / "bench" / "loadclient"
        for path in (self.daemon, self.minimal, self.client):
            if not os.access(path, os.X_OK):
                sys.exit(f"measure: {path} is not built")

    def command(self, name):
        return self.daemon if name == SERVICE else self.minimal

    def load(self, *arguments):
        result = subprocess.run([str(self.client), *map(str, arguments)], check=True,
                                stdout=subprocess.PIPE, stderr=sys.stderr, text=True)
        return json.loads(result.stdout)


def has_owner(name):
    result = subprocess.run(["busctl", "--system", "status", name], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    return result.returncode == 0


def wait_for(condition, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    sys.exit(f"measure: timed out waiting for {what}")


class Service:
    """One of the two services, started directly."""

    def __init__(self, tools, name, log):
        self.name = name
        self.process = subprocess.Popen([str(tools.command(name))], env={**os.environ, **DAEMON_ENV},
                                        stdout=log, stderr=log)
        wait_for(lambda: has_owner(name) or self.process.poll() is not None, f"{name} on the bus")
        if self.process.poll() is not None:
            sys.exit(f"measure: {name} ended with status {self.process.returncode}")
        self.tools = tools

    def rss_kib(self, field="VmRSS"):
        """The resident set now, or its peak so far with field="VmHWM"."""
        for line in pathlib.Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith(f"{field}:"):
                return int(line.split()[1])
        raise RuntimeError(f"no {field}")

    def cpu_seconds(self):
        return process_cpu_seconds(self.process.pid)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()
        wait_for(lambda: not has_owner(self.name), f"{self.name} to go")


def process_cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def bus_daemon_pid():
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if (entry / "comm").read_text().strip() == "dbus-daemon":
                    return int(entry.name)
            except OSError:
                continue
    sys.exit("measure: no bus daemon on this device")


def prepare_device(tools):
    SETTINGS_FILE.parent.mkdir(parents=True, exist_ok=True)
    SETTINGS_FILE.write_text(SETTINGS)
    # The device's bus is a system-type bus without a launch helper: it
    # starts an activatable service by running its Exec line directly.
    for name in (SERVICE, MINIMAL):
        (SERVICE_DIR / f"{name}.service").write_text(
            f"[D-BUS Service]\nName={name}\nExec={tools.command(name)}\nUser=root\n")
    subprocess.run(["busctl", "--system", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "ReloadConfig"], check=True, stdout=subprocess.DEVNULL)
    LOG_DIR.mkdir(parents=True, exist_ok=True)


class Round:
    """The figures of one round, each a (ours, reference) pair."""

    def __init__(self):
        self.pairs = {}
        self.notes = {}

    def add(self, key, ours, reference):
        self.pairs[key] = (ours, reference)


def throughput(tools, service, clients, calls, bus_pid, requests=("IsEnabled",)):
    cpu_before = (service.cpu_seconds(), process_cpu_seconds(bus_pid))
    result = tools.load("throughput", service.name, service.name, clients, calls, *requests)
    seconds = result["seconds"]
    return {
        "per_second": result["per_second"],
        "service_cpu": (service.cpu_seconds() - cpu_before[0]) / seconds,
        "bus_cpu": (process_cpu_seconds(bus_pid) - cpu_before[1]) / seconds,
        "client_cpu": result["client_cpu_seconds"] / seconds,
    }


# What the daemon serves for the growth figure: every kind of request that
# the benchmark makes, in turn.
MIXED_REQUESTS = ("IsEnabled", "LastError", SET_REQUEST)


def run_round(tools, options, index, bus_pid, log):
    figures = Round()
    # Alternate which service goes first, so that neither always meets the
    # machine warmer or colder.
    order = [SERVICE, MINIMAL] if index % 2 == 0 else [MINIMAL, SERVICE]
    services = {name: Service(tools, name, log) for name in order}
    time.sleep(0.5)
    rss_start = {name: services[name].rss_kib() for name in order}

    clients = options.clients
    each = options.memory_requests // clients
    loaded = {name: throughput(tools, services[name], clients, each, bus_pid) for name in order}
    rss_loaded = {name: services[name].rss_kib() for name in order}

    latency = tools.load("latency", SERVICE, SERVICE, options.latency_calls, "Ping", "IsEnabled", "LastError",
                         SET_REQUEST, "BusCredentials")
    minimal_latency = tools.load("latency", MINIMAL, MINIMAL, options.latency_calls, "Ping", "IsEnabled")

    # Growth: two more loads of each service's requests after it has served
    # every kind once; the second may not add anything.
    growth = {}
    for name in order:
        requests = MIXED_REQUESTS if name == SERVICE else ("IsEnabled",)
        throughput(tools, services[name], clients, each, bus_pid, requests)
        before = services[name].rss_kib()
        throughput(tools, services[name], clients, each, bus_pid, requests)
        growth[name] = services[name].rss_kib() - before
    for name in order:
        services[name].stop()

    for call in ("IsEnabled", "LastError", SET_REQUEST):
        for level in ("p50", "p99"):
            figures.add(f"{call} {level}", latency[call][level], latency["Ping"][level])
    for level in ("p50", "p99"):
        figures.add(f"lookup {level}", latency["BusCredentials"][level], latency["Ping"][level])
        figures.add(f"set extra {level}", latency[SET_REQUEST][level] - latency["IsEnabled"][level],
                    latency["BusCredentials"][level])
        figures.add(f"minimal IsEnabled {level}", minimal_latency["IsEnabled"][level],
                    minimal_latency["Ping"][level])
    figures.add("throughput", loaded[SERVICE]["per_second"], loaded[MINIMAL]["per_second"])
    figures.notes["throughput cpu"] = loaded
    figures.add("rss start", rss_start[SERVICE], rss_start[MINIMAL])
    figures.add("rss loaded", rss_loaded[SERVICE], rss_loaded[MINIMAL])
    figures.add("rss growth", growth[SERVICE], growth[MINIMAL])

    starts = {name: [] for name in order}
    activations = {name: [] for name in order}
    for _ in range(options.starts):
        for name in order:
            starts[name].append(tools.load("startup", name, "--", tools.command(name))["microseconds"])
        for name in order:
            activations[name].append(tools.load("activate", name, name, "IsEnabled")["microseconds"])
    figures.add("startup", statistics.median(starts[SERVICE]) / 1000, statistics.median(starts[MINIMAL]) / 1000)
    figures.add("activation", statistics.median(activations[SERVICE]) / 1000,
                statistics.median(activations[MINIMAL]) / 1000)
    return figures


# key, figure, ours, reference, unit, goal (bound, "max" for at most / "min" for at least)
ROWS = [
    ("IsEnabled p50", "`IsEnabled` round trip p50", "`IsEnabled`", "Ping", "µs", (1.3, "max")),
    ("IsEnabled p99", "`IsEnabled` round trip p99", "`IsEnabled`", "Ping", "µs", (1.3, "max")),
    ("LastError p50", "`LastError` round trip p50", "`LastError`", "Ping", "µs", (1.3, "max")),
    ("LastError p99", "`LastError` round trip p99", "`LastError`", "Ping", "µs", (1.3, "max")),
    (f"{SET_REQUEST} p50", "Set request in place (Done) p50", "`SetValidationEnabled(false)`", "Ping", "µs",
     (2.5, "max")),
    (f"{SET_REQUEST} p99", "Set request in place (Done) p99", "`SetValidationEnabled(false)`", "Ping", "µs",
     (2.5, "max")),
    ("throughput", "calls/s, 8 clients, `IsEnabled`", "daemon", "minimal", "calls/s", (0.8, "min")),
    ("startup", "start-up: exec to name owned", "daemon", "minimal", "ms", (1.3, "max")),
    ("activation", "start-up: activating call to reply", "daemon", "minimal", "ms", (1.3, "max")),
    ("rss start", "resident memory after start", "daemon", "minimal", "KiB", (1.3, "max")),
    ("rss loaded", "resident memory after {requests} requests", "daemon", "minimal", "KiB", (1.3, "max")),
    ("lookup p50", "for reference: the lookup alone, p50", "GetConnectionCredentials to the bus daemon",
     "Ping", "µs", None),
    ("set extra p50", "for reference: what a Set request adds to `IsEnabled`, p50", "Set − `IsEnabled`",
     "the lookup alone", "µs", None),
    ("minimal IsEnabled p50", "for reference: minimal service's method p50", "minimal `IsEnabled`",
     "Ping to it", "µs", None),
    ("minimal IsEnabled p99", "for reference: minimal service's method p99", "minimal `IsEnabled`",
     "Ping to it", "µs", None),
]


def spread(values, digits):
    ordered = sorted(values)
    return " / ".join(f"{value:.{digits}f}" for value in (ordered[0], statistics.median(ordered), ordered[-1]))


def machine():
    model = next((line.split(":", 1)[1].strip() for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines()
                  if line.startswith("model name")), "unknown CPU")
    memory = next(int(line.split()[1]) for line in pathlib.Path("/proc/meminfo").read_text().splitlines()
                  if line.startswith("MemTotal:"))
    return f"{os.cpu_count()} cores ({model}), {memory / 2**20:.0f} GiB, Linux {os.uname().release}"


def print_table(rounds, requests, extra_rows, out):
    out.write(f"Machine: {machine()}.\n")
    out.write(f"All figures: min / median / max over {len(rounds)} rounds; each ratio is ours / reference "
              "within one round.\n\n")
    out.write("| figure | ours | reference | ratio | goal | met |\n|---|---|---|---|---|---|\n")
    for key, figure, ours_label, reference_label, unit, goal in ROWS:
        ours = [r.pairs[key][0] for r in rounds]
        reference = [r.pairs[key][1] for r in rounds]
        ratios = [a / b for a, b in zip(ours, reference)]
        digits = 0 if unit in ("KiB", "calls/s") else 1
        if goal is None:
            goal_text, met = "", ""
        else:
            bound, kind = goal
            median = statistics.median(ratios)
            goal_text = f"{'≤' if kind == 'max' else '≥'} {bound}x"
            met = "yes" if (median <= bound if kind == "max" else median >= bound) else "**no**"
        figure = figure.format(requests=f"{requests:,}")
        out.write(f"| {figure} | {ours_label} {spread(ours, digits)} {unit} | {reference_label} "
                  f"{spread(reference, digits)} {unit} | {spread(ratios, 2)}x | {goal_text} | {met} |\n")

    growth_ours = [r.pairs["rss growth"][0] for r in rounds]
    growth_reference = [r.pairs["rss growth"][1] for r in rounds]
    # A leak of a byte per request would show as many KiB; a page now and
    # then is the allocator.
    met = "yes" if max(growth_ours) * 1024 < requests else "**no**"
    out.write(f"| resident memory growth over a further {requests:,} requests | daemon {spread(growth_ours, 0)} KiB "
              f"| minimal {spread(growth_reference, 0)} KiB | | no growth (< 1 byte per request) | {met} |\n")
    for row in extra_rows:
        out.write(row + "\n")
    if not extra_rows:
        out.write("\nThe debug tree move rows are left out: this run had no move benchmark (--skip-moves, or "
                  "bench/movebench.sh is not there).\n")

    out.write("\nCPU use while 8 clients call `IsEnabled` (share of one core, median over rounds):\n\n")
    out.write("| service | bus daemon | service | clients |\n|---|---|---|---|\n")
    for name, label in ((SERVICE, "daemon"), (MINIMAL, "minimal")):
        cpu = [r.notes["throughput cpu"][name] for r in rounds]
        out.write(f"| {label} | " + " | ".join(
            f"{statistics.median(c[part] for c in cpu):.2f}" for part in ("bus_cpu", "service_cpu", "client_cpu"))
                  + " |\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--latency-calls", type=int, default=20000)
    parser.add_argument("--memory-requests", type=int, default=100000)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--starts", type=int, default=10)
    parser.add_argument("--extra-rows", type=pathlib.Path, action="append", default=[],
                        help="file of table rows measured elsewhere, appended to the table (may be repeated)")
    options = parser.parse_args()
    if not os.environ.get("SIMDEVICE_ACTIVE"):
        sys.exit("measure: runs only on a simulated device (use bench/run)")

    tools = Tools(options.build)
    prepare_device(tools)
    bus_pid = bus_daemon_pid()
    with open(LOG_DIR / "services.log", "ab") as log:
        # A first start of each service, unmeasured: the daemon's first-run
        # step, and both binaries in the page cache.
        for name in (SERVICE, MINIMAL):
            Service(tools, name, log).stop()
        rounds = []
        for index in range(options.rounds):
            started = time.monotonic()
            rounds.append(run_round(tools, options, index, bus_pid, log))
            print(f"round {index + 1}/{options.rounds} done in {time.monotonic() - started:.0f} s",
                  file=sys.stderr, flush=True)
    extra = [row for rows in options.extra_rows if rows.exists() for row in rows.read_text().splitlines()]
    print_table(rounds, options.memory_requests, extra, sys.stdout)


if __name__ == "__main__":
    main()
