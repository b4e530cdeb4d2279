#!/usr/bin/python3
"""Runs each unit test program of a build under valgrind memcheck, each on a
simulated device of its own; scripts/check-memory says what fails the run.

Reads `ctest --show-only=json-v1` on standard input and takes from the
environment the simulated device (SIMDEVICE), the folder of debug symbols for
valgrind (DEBUGINFO), the suppressions file (SUPPRESSIONS) and how many to run
at once (JOBS). Writes <test>.valgrind.log into the current folder.
"""

import concurrent.futures
import json
import os
import subprocess
import sys


def program(test):
    """The test program of a unit test: "simdevice -- PROGRAM"."""
    command = test["command"]
    if len(command) != 3 or not command[0].endswith("/simdevice"):
        return None
    with open(command[2], "rb") as file:
        return command[2] if file.read(4) == b"\x7fELF" else None


def run(test):
    environment = dict(os.environ)
    for prop in test.get("properties", []):
        if prop["name"] == "ENVIRONMENT":
            environment.update(entry.split("=", 1) for entry in prop["value"])
    # Valgrind judges memory, not results, and runs some forty times slower:
    # a few race trials show the same code, and Qt Test's five minutes per
    # test function would cut the debug move's long rows short.
    environment["DEVMODE_RACE_TRIALS"] = "2"
    environment["QTEST_FUNCTION_TIMEOUT"] = "1800000"
    log = test["name"] + ".valgrind.log"
    result = subprocess.run(
        [os.environ["SIMDEVICE"], "--", "valgrind", "--error-exitcode=99", "--leak-check=full",
         "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite", "--child-silent-after-fork=yes",
         "--extra-debuginfo-path=" + os.environ["DEBUGINFO"], "--suppressions=" + os.environ["SUPPRESSIONS"],
         "--log-file=" + os.path.abspath(log), program(test)],
        env=environment, cwd=os.path.dirname(program(test)), capture_output=True, text=True)
    return test["name"], result.returncode, log, result.stdout + result.stderr


def main():
    tests = [test for test in json.load(sys.stdin)["tests"] if program(test)]
    failed = []
    with concurrent.futures.ThreadPoolExecutor(int(os.environ["JOBS"])) as pool:
        for name, status, log, output in pool.map(run, tests):
            summary = [line.split("==", 2)[-1].strip() for line in open(log) if "ERROR SUMMARY" in line]
            print(f"valgrind {name}: exit {status}, " + (summary[-1] if summary else "no summary"))
            if status == 99 or status >= 128 or status < 0 or not summary:
                failed.append(name)
                sys.stdout.write(output[-4000:])
                sys.stdout.write(open(log).read()[-8000:])
            elif status != 0:
                sys.stdout.write("".join(line + "\n" for line in output.splitlines()
                                         if line.startswith(("FAIL!", "   Loc:", "Totals:"))))
    print(f"valgrind: {len(tests) - len(failed)} of {len(tests)} unit test programs without a report")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
