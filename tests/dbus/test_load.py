"""Fifty clients at once, two thousand calls each: queries and Set requests
that find their value in place. Every reply is checked, the settings file
stays as it was, and the daemon then ends on its own (its idle timer, moved
on by libfaketime) so that a sanitizer build's LeakSanitizer looks at the
whole run (scripts/check-memory runs the suite on such a build)."""

import json
import os
import pathlib
import subprocess
import time

import dbus
import pytest

from conftest import FAKETIME_LIBRARY, read_settings, write_settings

CLIENTS = 50
CALLS = 2000
LOAD_CLIENT = pathlib.Path(__file__).parent / "load_client.py"
SETTINGS = {"developermode/enabled": True, "developermode/validationEnabled": True,
            "developermode/remoteConnectionEnabled": False, "internal/initialized": True}
STATE = {"IsEnabled": True, "IsRemoteConnectionEnabled": False, "IsValidationEnabled": True,
         "IsSilentInstallationEnabled": False, "IsHomeDebugEnabled": False, "IsAutoTestUIEnabled": False}
SANITIZER_REPORTS = ["AddressSanitizer", "LeakSanitizer", "runtime error:"]


def sanitized(binary):
    return "libasan" in subprocess.run(["ldd", binary], capture_output=True, text=True).stdout


@pytest.fixture
def device_clock(tmp_path):
    """A clock for the daemon that the test can move on: libfaketime reads
    its offset from this file (again at most a second later)."""
    path = tmp_path / "faketime"
    path.write_text("+0\n")
    return path


def test_fifty_clients_get_every_reply_right_and_nothing_leaks(daemon, service, device_clock, capsys):
    write_settings(SETTINGS)
    before = read_settings()
    daemon.start(env={"LD_PRELOAD": FAKETIME_LIBRARY, "FAKETIME_TIMESTAMP_FILE": str(device_clock),
                      "FAKETIME_CACHE_DURATION": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "0", "NO_FAKE_STAT": "1",
                      # With libfaketime in the process the symbolizer cannot be started:
                      # a leak report then shows module offsets.
                      "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0:symbolize=0"})

    started = time.monotonic()
    clients = [subprocess.Popen(["/usr/bin/python3", str(LOAD_CLIENT), str(seed), str(CALLS), json.dumps(STATE)],
                                stdout=subprocess.PIPE, text=True) for seed in range(CLIENTS)]
    results = [json.loads(client.communicate(timeout=900)[0]) for client in clients]
    elapsed = time.monotonic() - started

    assert sum(result["calls"] for result in results) == CLIENTS * CALLS
    assert [result["first wrong"] for result in results if result["wrong"]] == []
    assert [result["errors"] for result in results if result["errors"]] == []
    assert read_settings() == before
    assert service.LastError() == 0

    # Ten device minutes later the idle timer ends the daemon; a call wakes
    # its loop to notice.
    device_clock.write_text("+700\n")
    deadline = time.monotonic() + 60
    while daemon.process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.2)
        try:
            service.IsEnabled(timeout=5)
        except dbus.exceptions.DBusException:
            pass
    assert daemon.wait_exit(10) == 0
    log = daemon.log()
    assert [report for report in SANITIZER_REPORTS if report in log] == []

    leak_check = ("LeakSanitizer found no leak" if sanitized(daemon.binary)
                  else "no sanitizer in this build (scripts/check-memory runs LeakSanitizer)")
    with capsys.disabled():
        print(f"\nload: {CLIENTS} clients x {CALLS} calls = {CLIENTS * CALLS} replies, all right, no error reply, "
              f"{CLIENTS * CALLS / elapsed:.0f} calls/s; idle exit 0; {leak_check}")
