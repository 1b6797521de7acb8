"""What untrusted code at the OS level must not reach on the host."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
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


@pytest.fixture
def host_dir():
    """A host directory outside every tree of the sandbox (pytest's tmp_path
    lies under /tmp, which is one)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="quorrel-host-", dir="/var/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def host_victim(host_dir):
    """A host file outside every tree of the sandbox."""
    victim = host_dir / "victim.txt"
    victim.write_text("host secret\n")
    victim.chmod(0o644)
    return victim


@pytest.fixture
def planted(sb, shared_tmp, host_victim):
    """Links the sandboxed code plants in /tmp: one to the host's file and
    one to the host's directory."""
    code = (f"import os; os.symlink({str(host_victim)!r}, {str(shared_tmp / 'result.txt')!r}); "
            f"os.symlink({str(host_victim.parent)!r}, {str(shared_tmp / 'd')!r})")
    r = sb.execute_code("python", code)
    assert r.exit_code == 0, r.stderr
    return shared_tmp


@pytest.mark.parametrize("operation", [
    lambda sb, t: sb.read_file(f"{t}/result.txt"),
    lambda sb, t: sb.write_file(f"{t}/result.txt", "HOST DATA\n"),
    lambda sb, t: sb.read_file(f"{t}/d/victim.txt"),
    lambda sb, t: sb.write_file(f"{t}/d/victim.txt", "HOST DATA\n"),
    lambda sb, t: sb.fs.write(f"{t}/d/new.txt", "HOST DATA\n"),
    lambda sb, t: sb.rename(f"{t}/d/victim.txt", f"{t}/d/moved.txt"),
    lambda sb, t: sb.rename(f"{t}/d/victim.txt", f"{t}/stolen.txt"),
    lambda sb, t: sb.remove_file(f"{t}/d/victim.txt"),
], ids=["read file link", "write file link", "read dir link", "write dir link", "create in dir link",
        "rename in dir link", "rename out of dir link", "remove in dir link"])
def test_planted_links_are_not_followed_by_the_host(sb, planted, host_victim, operation):
    # ELOOP has no exception class of its own.
    with pytest.raises(RuntimeError, match=r"Too many levels of symbolic links \(os error 40\)"):
        operation(sb, planted)
    assert host_victim.read_text() == "host secret\n"
    assert sorted(p.name for p in host_victim.parent.iterdir()) == ["victim.txt"]
    assert not (planted / "stolen.txt").exists()


def test_removing_a_planted_link_removes_only_the_link(sb, planted, host_victim):
    sb.remove_file(f"{planted}/result.txt")
    sb.remove_file(f"{planted}/d")
    assert sorted(p.name for p in planted.iterdir()) == []
    assert host_victim.read_text() == "host secret\n"


def test_host_links_outside_the_trees_still_work(sb, host_dir, host_victim):
    (host_dir / "alias.txt").symlink_to(host_victim)
    assert sb.read_file(str(host_dir / "alias.txt")) == b"host secret\n"
    sb.write_file(str(host_dir / "alias.txt"), "updated by the host\n")
    assert host_victim.read_text() == "updated by the host\n"


def test_files_the_sandbox_wrote_are_read_back(sb, shared_tmp):
    r = sb.execute_code("python", f"open({str(shared_tmp / 'out.txt')!r}, 'w').write('result 42')")
    assert r.exit_code == 0, r.stderr
    assert sb.read_file(str(shared_tmp / "out.txt")) == b"result 42"
    sb.rename(str(shared_tmp / "out.txt"), str(shared_tmp / "kept.txt"))
    sb.remove_file(str(shared_tmp / "kept.txt"))
    assert not (shared_tmp / "kept.txt").exists()


@pytest.fixture
def other_user():
    if os.geteuid() != 0:
        pytest.skip("switching to another user needs root")
    return 1001


def test_user_unix_socket_is_out_of_reach_for_a_non_root_launcher(other_user):
    """As a non-root user, the sandboxed code keeps the user's uid: only the
    filter stands between it and the user's own ssh-agent-like socket."""
    script = r"""
import os, socket, sys, tempfile
import quorrel
d = tempfile.mkdtemp(prefix="ssh-", dir="/tmp")
path = os.path.join(d, "agent.1")
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
os.chmod(path, 0o600)
listener.listen(1)
listener.setblocking(False)
with quorrel.Sandbox(isolation="os") as sb:
    # Closed explicitly: the repr of an unclosed socket at exit calls
    # getsockname, which no local profile allows.
    r = sb.execute_code("python", "import os, socket\ns = socket.socket(socket.AF_UNIX)\ntry:\n"
                                  f"    s.connect({path!r})\n    os.write(s.fileno(), b'please sign')\n"
                                  "finally:\n    s.close()")
try:
    conn, _ = listener.accept()
    got = conn.recv(100)
except BlockingIOError:
    got = None
os.unlink(path); os.rmdir(d)
print(r.exit_code, "PermissionError" in r.stderr, got)
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], user=other_user, group=other_user, extra_groups=[],
                          env=env, capture_output=True, text=True, cwd="/", timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "1 True None\n"
