"""Small helpers shared by the test modules."""
import os
import signal
import sys

import pytest


class UnraisableRecorder:
    """Collects what the interpreter reports through sys.unraisablehook while active."""

    def __init__(self):
        self.seen = []

    def __enter__(self):
        self.previous = sys.unraisablehook
        sys.unraisablehook = lambda u: self.seen.append((type(u.exc_value), str(u.exc_value), u.object))
        return self

    def __exit__(self, *exc):
        sys.unraisablehook = self.previous


def raised(call):
    """The type and message of the exception that call() raises."""
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


def kvm_vm_descriptors():
    """How many KVM virtual machines this process holds open."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:kvm-vm":
                count += 1
        except OSError:
            pass
    return count


def under_alarms(call, handler, period=0.1):
    """call() while SIGALRM, handled by `handler`, arrives every `period`
    seconds (once when period is None, after 0.3 s); its result."""
    previous = signal.signal(signal.SIGALRM, handler)
    if period is None:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
    else:
        signal.setitimer(signal.ITIMER_REAL, period, period)
    try:
        return call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
