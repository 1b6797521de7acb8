"""What untrusted code at the OS level must not reach on the host."""
import os
import subprocess
import sys
import time

import pytest


@pytest.fixture
def host_process_with_secret():
    """A host process with a secret on its command line."""
    proc = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", "--api-key=sk-live-SECRET123"])
    # Until the exec, the child still shows the test's own command line.
    deadline = time.monotonic() + 10
    while b"SECRET123" not in open(f"/proc/{proc.pid}/cmdline", "rb").read() and time.monotonic() < deadline:
        time.sleep(0.01)
    yield proc
    proc.kill()
    proc.wait()


def test_host_command_lines_are_out_of_reach(sb, host_process_with_secret):
    pid = host_process_with_secret.pid
    # The host itself can read it.
    assert b"SECRET123" in open(f"/proc/{pid}/cmdline", "rb").read()
    r = sb.execute(f"cat /proc/{pid}/cmdline")
    assert r.exit_code == 1
    assert "SECRET123" not in r.stdout
    assert "No such file or directory" in r.stderr
    listed = sb.execute_code("python", "import os; print(sorted(int(n) for n in os.listdir('/proc') if n.isdigit()))")
    assert listed.exit_code == 0, listed.stderr
    # Only the sandbox's own process: python3 runs as process 1.
    assert listed.stdout == "[1]\n"


@pytest.mark.parametrize("path", ["/proc/self/status", "/proc/cpuinfo", "/proc/meminfo"])
def test_own_proc_entries_still_read(sb, path):
    r = sb.execute(f"head -c 64 {path}")
    assert r.exit_code == 0, r.stderr
    assert r.stdout


def test_own_descriptors_are_listed(sb):
    r = sb.execute_code("python", "import os; print(sorted(int(n) for n in os.listdir('/proc/self/fd')))")
    assert r.exit_code == 0, r.stderr
    # The three standard streams and the directory being listed; nothing the
    # host process holds open.
    assert r.stdout == "[0, 1, 2, 3]\n"


def test_host_mount_table_is_unchanged(sb):
    before = open("/proc/self/mountinfo").read()
    assert sb.execute("cat /proc/self/mountinfo").exit_code == 0
    assert open("/proc/self/mountinfo").read() == before


def test_host_descriptor_without_close_on_exec_is_not_inherited(sb, shared_tmp):
    secret = shared_tmp / "host-only"
    secret.write_text("host data")
    secret.chmod(0o600)
    fd = os.open(secret, os.O_RDONLY)
    os.set_inheritable(fd, True)
    try:
        r = sb.execute_code("python", f"import os; print(os.read({fd}, 100))")
    finally:
        os.close(fd)
    assert "host data" not in r.stdout
    assert "Bad file descriptor" in r.stderr
