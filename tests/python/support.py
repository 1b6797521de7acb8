"""Small helpers shared by the test modules."""
import os
import signal
import sys
import time

import pytest

# The most output of one stream a command hands the host, and what ends a
# longer one.
OUTPUT_LIMIT = 16 * 1024 * 1024
TRUNCATED = "\n[quorrel: output truncated at 16 MiB]\n"
# Prints 200 MiB on each stream, then ends.
FLOOD_BOTH_STREAMS = ("python3 -c \"import sys\nb = b'x' * (1 << 20)\nfor _ in range(200):\n"
                      "  sys.stdout.buffer.write(b); sys.stderr.buffer.write(b)\"")
# The host may hold a few copies of what it keeps (collected, then converted);
# without the limit it held everything the command printed.
FLOOD_RSS_BOUND = 6 * OUTPUT_LIMIT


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
    """The type and message of the exception that call() raises.

    The exception is dropped before returning: its traceback holds this frame
    and the caller's (a sandbox among their locals), and a cycle through
    `info` would leave them to the cycle collector, which may run on another
    test's thread and drop the sandbox there.
    """
    with pytest.raises(Exception) as info:
        call()
    outcome = type(info.value), str(info.value)
    del info
    return outcome


def kvm_vm_descriptors_once_steady(quiet=0.2, seconds=5.0):
    """The number of KVM virtual machines held open once it has not changed
    for `quiet` seconds (VMs dropped earlier are torn down in the
    background), or after `seconds`."""
    deadline = time.monotonic() + seconds
    count, since = kvm_vm_descriptors(), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.01)
        if (now := kvm_vm_descriptors()) != count:
            count, since = now, time.monotonic()
    return count


def kvm_vm_descriptors_once_settled(expected, seconds=5.0):
    """The number of KVM virtual machines held open, once it equals
    `expected` or `seconds` have passed: a closed sandbox's pool tears its
    VMs down on a background thread."""
    deadline = time.monotonic() + seconds
    while (count := kvm_vm_descriptors()) != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return count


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


def run_isolated(body, timeout=120):
    """Runs `body` in a fresh /usr/bin/python3 with an OS-level sandbox `sb`
    and returns (the value the body assigns to `result`, the growth of the
    interpreter's peak RSS in bytes while the body ran).

    The peak is read from VmHWM after the module is imported and the sandbox
    made ready, and again at the end, so the test process's own allocations
    do not count.
    """
    import json
    import subprocess
    import textwrap

    import quorrel

    script = textwrap.dedent("""\
        import json, sys
        sys.path.insert(0, {module_dir!r})
        import quorrel

        def peak_rss():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) * 1024

        sb = quorrel.Sandbox(isolation="os")
        sb.execute("true")
        before = peak_rss()
        result = None
        {body}
        print(json.dumps({{"result": result, "growth": peak_rss() - before}}))
        """).format(module_dir=os.path.dirname(quorrel.__file__), body=textwrap.dedent(body))
    done = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    return out["result"], out["growth"]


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
