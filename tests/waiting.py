"""Waiting on conditions with a bound, and what a process is doing, for the Python test drivers."""

import os
import signal
import time


class WaitTimeout(AssertionError):
    """A condition that did not come true within its bound (a test failure)."""


def wait_for(condition, bound, what, step=0.05):
    """The condition's first true value, polled every step seconds until bound seconds have
    passed."""
    deadline = time.monotonic() + bound
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise WaitTimeout(f"timed out after {bound} s waiting for {what}")
        time.sleep(step)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent has not reaped it yet.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def rss_kib(pid):
    """The process's resident memory in KiB, 0 when /proc does not say."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def signal_death(returncode):
    """The name of the signal a subprocess died of (Popen's negative return code), else None."""
    if returncode is None or returncode >= 0:
        return None
    try:
        return signal.Signals(-returncode).name
    except ValueError:
        return f"signal {-returncode}"
