#!/usr/bin/python3
"""Process 1 of a simulated device: starts the given command, forwards the
signals that should end it, reaps every orphan, and exits with the command's
status (which ends everything else in the PID namespace)."""

import os
import signal
import sys


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: devinit.py COMMAND [ARG...]\n")
        return 2
    child = os.fork()
    if child == 0:
        os.setpgid(0, 0)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            signal.signal(sig, signal.SIG_DFL)
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        except OSError as error:
            sys.stderr.write(f"devinit: {sys.argv[1]}: {error}\n")
            os._exit(127)

    def forward(sig, _frame):
        try:
            os.killpg(child, sig)
        except ProcessLookupError:
            pass

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(sig, forward)

    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            return 1
        except InterruptedError:
            continue
        if pid == child:
            return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


if __name__ == "__main__":
    sys.exit(main())
