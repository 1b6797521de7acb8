"""Sandbox(isolation="microvm") end to end on the real guest image: commands
and language snippets, options, streaming, files, HTTP through the host
proxy, readiness and closing, snapshots, restores and forks.

The guest is slow where this runs emulated, so the cases are few and each
checks much; one sandbox serves every test that leaves it usable."""
import hashlib
import os
import subprocess
import time

import pytest

import quorrel
from private_network import TEST_HOST, HttpsServer
from support import kvm_vm_descriptors, raised, under_alarms

GUEST_MEMORY = 256 * 1024 * 1024


@pytest.fixture(scope="module")
def vm():
    with quorrel.Sandbox(isolation="microvm", allowed_http_domains=[TEST_HOST]) as sandbox:
        yield sandbox


@pytest.mark.parametrize("call, stdout, stderr, exit_code", [
    (lambda s: s.execute("echo hello from the guest"), "hello from the guest\n", "", 0),
    (lambda s: s.execute("sh -c 'echo out; echo err >&2; exit 42'"), "out\n", "err\n", 42),
    (lambda s: s.execute("sh -c 'kill -9 $$'"), "", "", 137),
    (lambda s: s.execute_code("bash", "a=(x y z); echo ${#a[@]}"), "3\n", "", 0),
    (lambda s: s.execute_code("sh", "for i in 1 2 3; do printf $i; done"), "123", "", 0),
    (lambda s: s.execute_code("python", "import sys, json; print(json.dumps(sys.version_info[:2]))"),
     "[3, 11]\n", "", 0),
    (lambda s: s.execute_code("javascript", "console.log([1, 2, 3].map(x => x * 2).join(','))"), "2,4,6\n", "", 0),
    (lambda s: s.execute("sh -c 'echo \"$A $B\"; pwd'", env={"A": "one", "B": "two words"}, cwd="/tmp"),
     "one two words\n/tmp\n", "", 0),
    (lambda s: s.process.run_code("python", "import os; print(os.getcwd())"), "/sandbox\n", "", 0),
], ids=["echo", "stderr and exit code", "signal", "bash", "sh", "python", "javascript", "env and cwd",
        "process facade"])
def test_commands_and_snippets(vm, call, stdout, stderr, exit_code):
    r = call(vm)
    assert (r.stdout, r.stderr, r.exit_code, r.timed_out) == (stdout, stderr, exit_code, False)


def test_a_command_past_its_timeout_leaves_the_vm_usable(vm):
    # The agent stops the command at its limit and says so; the host waits a
    # grace period longer, so the VM and its files stay.
    vm.write_file("/sandbox/kept.txt", b"still here")
    start = time.monotonic()
    r = vm.execute("sh -c 'echo started; sleep 30'", timeout=1)
    assert (r.timed_out, r.exit_code, r.stdout) == (True, -1, "started\n")
    assert time.monotonic() - start < 25
    assert vm.execute("cat /sandbox/kept.txt").stdout == "still here"


def test_signal_handlers_run_during_a_call_and_change_nothing(vm):
    ticks = []
    r = under_alarms(lambda: vm.execute("sh -c 'sleep 3; echo done'"), lambda *_: ticks.append(1))
    assert (r.stdout, r.exit_code, r.timed_out) == ("done\n", 0, False)
    assert len(ticks) > 5  # the handler ran while the call waited
    assert vm.execute("echo next").stdout == "next\n"


def test_ctrl_c_ends_a_long_call():
    with quorrel.Sandbox(isolation="microvm") as sandbox:
        assert sandbox.execute("echo warm").stdout == "warm\n"
        # Sent from another process, as a terminal's Ctrl-C is: a Python thread
        # of this process could not run while the call holds the interpreter lock.
        ctrl_c = ["/bin/sh", "-c", f"sleep 1.0; kill -INT {os.getpid()}"]
        start = time.monotonic()
        killer = subprocess.Popen(ctrl_c)
        with pytest.raises(KeyboardInterrupt):
            sandbox.execute("sleep 20")
        took = time.monotonic() - start
        killer.wait()
        print(f"[ metric ] KeyboardInterrupt {took - 1.0:.2f} s after SIGINT")
        assert took < 15  # well before the command would have ended
        error, message = raised(lambda: sandbox.execute("echo again"))
        assert error is quorrel.SandboxLifecycleError
        assert "not in Ready state" in message


def test_streaming_keeps_order_and_separates_the_streams(vm):
    script = "sh -c 'echo one; sleep 0.2; echo two >&2; sleep 0.2; printf three; exit 3'"
    events = [(e.event_type, e.stdout, e.stderr, e.exit_code) for e in vm.stream_execute(script)]
    assert events == [("stdout", b"one\n", None, None), ("stderr", None, b"two\n", None),
                      ("stdout", b"three", None, None), ("exit", None, None, 3)]
    # Half a stream abandoned leaves the guest serving the next command.
    stream = vm.process.stream("sh -c 'seq 1 20000'")
    assert next(stream).event_type == "stdout"
    del stream
    assert vm.execute("echo after").stdout == "after\n"


def test_file_methods_and_the_facade(vm):
    data = os.urandom(1024 * 1024)
    vm.write_file("/sandbox/blob.bin", data)
    assert vm.execute("sha256sum /sandbox/blob.bin").stdout.split()[0] == hashlib.sha256(data).hexdigest()
    assert vm.fs.read("/sandbox/blob.bin") == data
    assert vm.execute("mkdir /sandbox/tree").exit_code == 0  # writing creates no directories
    vm.fs.write("/sandbox/tree/note.txt", "héllo")
    assert vm.read_file("/sandbox/tree/note.txt") == "héllo".encode()

    assert vm.execute("sh -c 'cd /sandbox/tree && echo h > .hidden && ln -s note.txt link && mkdir sub'"
                      ).exit_code == 0
    entries = {e.name: (e.file_type, e.is_symlink) for e in vm.list_dir("/sandbox/tree")}
    assert entries == {".hidden": ("file", False), "note.txt": ("file", False), "link": ("symlink", True),
                       "sub": ("dir", False)}
    assert {e.name for e in vm.fs.list("/sandbox/tree")} == set(entries)
    for name, is_file, is_dir, size in [("note.txt", True, False, 6), (".hidden", True, False, 2),
                                        ("sub", False, True, None)]:
        st = vm.stat(f"/sandbox/tree/{name}")
        assert (st.path, st.is_file, st.is_dir) == (f"/sandbox/tree/{name}", is_file, is_dir)
        if size is not None:
            assert st.size == size
        # The guest's clock is the host's (kvm-clock), so file times are current.
        assert abs(st.modified_ms / 1000 - time.time()) < 600
    link = vm.fs.stat("/sandbox/tree/link")  # the link itself, not its target
    assert (link.is_file, link.is_dir) == (False, False)

    vm.rename("/sandbox/tree/note.txt", "/sandbox/tree/moved.txt")
    assert (vm.file_exists("/sandbox/tree/note.txt"), vm.fs.exists("/sandbox/tree/moved.txt")) == (False, True)
    vm.remove_file("/sandbox/tree/moved.txt")
    vm.fs.remove("/sandbox/tree/never-was")  # a missing path is not an error
    assert vm.file_exists("/sandbox/tree/moved.txt") is False
    assert raised(lambda: vm.read_file("/sandbox/tree/missing"))[0] is FileNotFoundError
    # Reading and writing take any path of the guest's own file system; the
    # other methods keep to /sandbox/.
    error, message = raised(lambda: vm.stat("/sandbox/../etc/passwd"))
    assert error is ValueError
    assert message.startswith("guest file path must not contain '..' path traversal: /sandbox/../etc/passwd")


@pytest.fixture(scope="module")
def https_server(server_credentials):
    server = HttpsServer(*server_credentials)
    yield server.base
    server.stop()


def test_http_request_through_the_proxy(vm, https_server):
    r = vm.http_request("POST", f"{https_server}/submit?x=1", headers={"X-Probe": "python"}, body=b"payload")
    assert (r.status, r.body) == (201, b"POST /submit?x=1 probe=python body=payload")
    assert r.headers["x-served-by"] == "local test server"
    r = vm.network.request("GET", f"{https_server}/again")
    assert r.body == b"GET /again probe=None body="
    assert raised(lambda: vm.http_request("GET", "https://not-listed.test/")) == (
        quorrel.SandboxHttpError,
        "not-listed.test. Suggestion: ensure target domain is in allowed_http_domains whitelist")
    # The guest's own programs go through the same proxy.
    r = vm.execute(f"quorrel-http -H 'X-Probe: guest' {https_server}/from-guest")
    assert (r.stdout, r.exit_code) == ("GET /from-guest probe=guest body=", 0)


def test_readiness_closing_and_the_context_manager():
    before = kvm_vm_descriptors()
    sandbox = quorrel.Sandbox(isolation="microvm")
    assert sandbox.is_ready() is False
    assert sandbox.wait_ready() is None
    assert sandbox.is_ready() is True
    sandbox.close()
    assert raised(lambda: sandbox.execute("true")) == (RuntimeError, "Sandbox has been closed")
    assert kvm_vm_descriptors() == before
    with quorrel.Sandbox(isolation="microvm") as sandbox:
        assert sandbox.execute("echo inside").stdout == "inside\n"
    assert raised(lambda: sandbox.read_file("/sandbox/x")) == (RuntimeError, "Sandbox has been closed")
    assert kvm_vm_descriptors() == before


def ticks(sandbox):
    # The ticker is started in the background, so its first write may not have happened yet.
    if not sandbox.file_exists("/sandbox/ticks"):
        return 0
    return int(sandbox.read_file("/sandbox/ticks").strip() or b"0")


def goes_on(sandbox):
    """The background ticker advances: the process survived and the guest's timers fire."""
    first = ticks(sandbox)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        time.sleep(0.5)
        if ticks(sandbox) > first:
            return True
    return False


def test_snapshot_restore_and_fork(home):
    parent = quorrel.Sandbox(isolation="microvm")
    parent.write_file("/sandbox/kept.txt", b"written before the snapshot")
    started = parent.execute("sh -c '(while :; do i=$((i+1)); echo $i > /sandbox/ticks; sleep 0.2; done) "
                             ">/dev/null 2>&1 &'")
    assert started.exit_code == 0
    assert goes_on(parent)
    snapshot = parent.snapshot()
    assert snapshot.size == GUEST_MEMORY

    # A lease cannot be forked; the restored sandbox owns its VM and can.
    assert raised(parent.fork) == (NotImplementedError, "fork")
    restored = quorrel.Sandbox.from_snapshot(snapshot)
    child = restored.fork()
    family = {"parent": parent, "restored": restored, "child": child}
    for name, sandbox in family.items():
        assert sandbox.read_file("/sandbox/kept.txt") == b"written before the snapshot", name
        assert goes_on(sandbox), name
        guest_time = int(sandbox.execute("date +%s").stdout)
        assert abs(guest_time - time.time()) < 600, name
    # Each one's changes stay its own.
    for name, sandbox in family.items():
        sandbox.write_file(f"/sandbox/{name}.txt", name.encode())
    for name, sandbox in family.items():
        present = {other for other in family if sandbox.file_exists(f"/sandbox/{other}.txt")}
        assert present == {name}
    child.close()

    # The byte form restores the same state.
    again = quorrel.Sandbox.from_snapshot(quorrel.Snapshot.from_bytes(snapshot.to_bytes()))
    assert again.read_file("/sandbox/kept.txt") == b"written before the snapshot"
    assert again.file_exists("/sandbox/parent.txt") is False
    assert goes_on(again)
    for sandbox in (again, restored, parent):
        sandbox.close()


def random_draws(sandbox):
    """32 bytes from the guest's /dev/urandom and 32 from Python's os.urandom."""
    shell = sandbox.execute("sh -c 'head -c 32 /dev/urandom | od -An -tx1 | tr -d \" \\n\"'")
    python = sandbox.execute_code("python", "import os; print(os.urandom(32).hex())")
    assert shell.exit_code == 0 and python.exit_code == 0, (shell, python)
    return shell.stdout, python.stdout.strip()


def test_sandboxes_started_from_the_golden_image_are_unique():
    # Both are clones of this process's golden image (made by an earlier
    # test's sandbox, or now); each takes fresh entropy before its first command.
    first = quorrel.Sandbox(isolation="microvm")
    second = quorrel.Sandbox(isolation="microvm")
    draws = {"first": random_draws(first), "second": random_draws(second)}
    for name, sandbox in (("first", first), ("second", second)):
        guest_time = int(sandbox.execute("date +%s").stdout)
        assert abs(guest_time - time.time()) < 60, name
    first.write_file("/sandbox/mine.txt", b"first")
    assert second.file_exists("/sandbox/mine.txt") is False

    # A restore of a clone and a fork of that restore draw their own bytes too.
    restored = quorrel.Sandbox.from_snapshot(first.snapshot())
    child = restored.fork()
    draws["restored"] = random_draws(restored)
    draws["child"] = random_draws(child)
    draws["first again"] = random_draws(first)
    shell = [d[0] for d in draws.values()]
    python = [d[1] for d in draws.values()]
    assert len(set(shell)) == len(shell), draws
    assert len(set(python)) == len(python), draws
    assert all(len(d) == 64 for d in shell + python), draws
    for sandbox in (child, restored, second, first):
        sandbox.close()
