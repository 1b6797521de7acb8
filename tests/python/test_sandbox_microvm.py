"""The microVM level from Python, on this machine's KVM with the freestanding
test guest as guest image (conftest points VM_ASSETS_DIR at it).

The test guest answers a small command table (echo, exit N, hang, large N,
env NAME, ...) and the file scripts; language snippets need the real guest
image and are tested in the real-image suite."""
import os
import subprocess
import time

import pytest

import quorrel
from support import (kvm_vm_descriptors, kvm_vm_descriptors_once_settled, kvm_vm_descriptors_once_steady, raised,
                     under_alarms)

pytestmark = pytest.mark.skipif(not os.access("/dev/kvm", os.R_OK | os.W_OK), reason="/dev/kvm not available")


@pytest.fixture
def vm():
    with quorrel.Sandbox(isolation="microvm") as sandbox:
        yield sandbox


def test_construction_boots_one_vm_and_commands_run_in_it():
    before = kvm_vm_descriptors_once_steady()
    sandbox = quorrel.Sandbox(isolation="microvm")
    assert kvm_vm_descriptors() == before + 1  # the warm pool's VM
    assert sandbox.is_ready() is False  # not leased yet
    r = sandbox.execute("echo hello from the guest")
    assert (r.stdout, r.stderr, r.exit_code, r.timed_out) == ("hello from the guest\n", "", 0, False)
    assert r.elapsed > 0
    assert sandbox.is_ready() is True
    assert sandbox.execute("exit 42").exit_code == 42
    sandbox.close()
    assert kvm_vm_descriptors_once_settled(before) == before


def test_execute_options_reach_the_guest(vm):
    assert vm.execute("env GREETING", env={"GREETING": "hi there"}).stdout == "hi there"
    assert vm.execute("request", cwd="/sandbox/work", timeout=7.0).stdout == "cwd=/sandbox/work timeout=7"
    assert vm.process.run("stderr oops").stderr == "oops"


def test_a_command_past_its_timeout(vm):
    r = vm.execute("hang", timeout=0.3)
    assert r.timed_out is True
    assert r.exit_code == -1  # none reported
    # The guest was stopped by the watchdog: this VM is gone for good.
    error, message = raised(lambda: vm.execute("echo again"))
    assert error is quorrel.SandboxLifecycleError
    assert "not in Ready state" in message
    assert vm.is_ready() is False


def test_ctrl_c_raises_keyboard_interrupt_and_retires_the_vm(vm):
    assert vm.execute("echo before").stdout == "before\n"
    # Sent from another process, as a terminal's Ctrl-C is: a Python thread
    # of this process could not run while the call holds the interpreter lock.
    ctrl_c = ["/bin/sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"]
    start = time.monotonic()
    killer = subprocess.Popen(ctrl_c)
    # The guest sits halted inside KVM_RUN: only the kick brings the call back.
    with pytest.raises(KeyboardInterrupt):
        vm.execute("halt", timeout=120)
    took = time.monotonic() - start
    killer.wait()
    print(f"[ metric ] KeyboardInterrupt {took - 0.5:.2f} s after SIGINT")
    assert took < 60  # ended by the interrupt, not by the command's limit
    # The halted command may still be running in the guest: that VM is gone,
    # and no later call sees anything of it.
    error, message = raised(lambda: vm.execute("echo after"))
    assert error is quorrel.SandboxLifecycleError
    assert "not in Ready state" in message
    assert vm.is_ready() is False


def test_handled_signals_during_a_call_change_nothing(vm):
    ticks = []
    r = under_alarms(lambda: vm.execute("late 1500 'OUTPUT:done\nEXIT:0\n'"), lambda *_: ticks.append(1))
    assert (r.stdout, r.exit_code, r.timed_out) == ("done", 0, False)
    assert ticks  # the handler ran while the call waited
    assert vm.execute("echo next").stdout == "next\n"


def test_a_handler_that_raises_ends_the_call_with_its_exception(vm):
    class Stop(Exception):
        pass

    def stop(*_):
        raise Stop()

    with pytest.raises(Stop):
        under_alarms(lambda: vm.execute("halt", timeout=120), stop, period=None)
    assert raised(lambda: vm.execute("echo after"))[0] is quorrel.SandboxLifecycleError


def test_streaming_and_the_process_facade(vm):
    events = [(e.event_type, e.stdout, e.stderr, e.exit_code) for e in vm.stream_execute("echo streamed")]
    assert events[-1] == ("exit", None, None, 0)
    assert b"".join(e[1] for e in events if e[0] == "stdout") == b"streamed\n"
    exits = [e.exit_code for e in vm.process.stream("exit 5") if e.event_type == "exit"]
    assert exits == [5]


def test_an_abandoned_stream_leaves_the_vm_usable(vm):
    stream = vm.stream_execute("large 100000")
    next(stream)
    del stream
    assert vm.execute("echo after").stdout == "after\n"


def test_file_methods_and_the_facade(vm):
    data = bytes(range(256)) * 64
    vm.write_file("/sandbox/data.bin", data)
    assert vm.read_file("/sandbox/data.bin") == data
    assert vm.fs.read("/sandbox/data.bin") == data
    vm.fs.write("/sandbox/note.txt", "héllo")
    assert vm.read_file("/sandbox/note.txt") == "héllo".encode()
    st = vm.stat("/sandbox/data.bin")
    assert (st.path, st.is_file, st.is_dir, st.size) == ("/sandbox/data.bin", True, False, len(data))
    assert st.mode & 0o170000 == 0o100000
    names = {e.name: (e.file_type, e.size, e.is_symlink) for e in vm.list_dir("/sandbox/")}
    assert names["data.bin"] == ("file", len(data), False)
    assert vm.file_exists("/sandbox/note.txt") is True
    assert vm.fs.exists("/sandbox/none") is False
    vm.rename("/sandbox/note.txt", "/sandbox/moved.txt")
    assert vm.file_exists("/sandbox/moved.txt") and not vm.file_exists("/sandbox/note.txt")
    vm.remove_file("/sandbox/moved.txt")
    vm.remove_file("/sandbox/moved.txt")  # rm -f: a missing path is fine
    assert vm.file_exists("/sandbox/moved.txt") is False
    assert raised(lambda: vm.read_file("/sandbox/missing"))[0] is FileNotFoundError


@pytest.mark.parametrize("path, message", [
    ("/sandbox/a\0b\n", "guest file path must not contain NUL bytes"),
    ("/sandbox/a\nb", "guest file path must not contain newline or carriage return characters"),
    ("/sandbox", "guest file path must start with /sandbox/: /sandbox"),
    ("sandbox/x", "guest file path must start with /sandbox/: sandbox/x"),
    ("/tmp/x", "guest file path must start with /sandbox/: /tmp/x"),
    ("/sandbox/../etc/passwd", "guest file path must not contain '..' path traversal: /sandbox/../etc/passwd"),
    ("", "guest file path must not be empty"),
])
def test_guest_paths_are_checked_first(vm, path, message):
    for call in (lambda: vm.stat(path), lambda: vm.list_dir(path), lambda: vm.file_exists(path),
                 lambda: vm.remove_file(path), lambda: vm.rename(path, "/sandbox/y")):
        error, text = raised(call)
        assert error is ValueError
        assert text.startswith(message + ". Suggestion: "), text
    # The sandbox is still usable.
    assert vm.execute("true").exit_code == 0


def test_dot_dot_inside_a_name_is_an_ordinary_name(vm):
    vm.write_file("/sandbox/a..b", b"x")
    assert vm.file_exists("/sandbox/a..b") is True


def test_http_request_under_the_empty_whitelist(vm):
    expected = (quorrel.SandboxHttpError,
                "example.com. Suggestion: ensure target domain is in allowed_http_domains whitelist")
    assert raised(lambda: vm.http_request("GET", "https://example.com/")) == expected
    assert raised(lambda: vm.network.request("GET", "https://example.com/")) == expected
    assert raised(lambda: vm.http_request("GET", "https://example.com/", body=b"x" * 1048577))[0] is \
        quorrel.SandboxHttpError


def test_wait_ready_and_is_ready(vm):
    assert vm.is_ready() is False
    assert vm.wait_ready() is None
    assert vm.is_ready() is True
    assert raised(lambda: vm.wait_ready(1e-12)) == (ValueError, "wait_ready timeout must not be zero")


@pytest.mark.parametrize("use", ["close", "with", "drop"])
def test_closing_releases_every_vm(use):
    before = kvm_vm_descriptors_once_steady()
    if use == "with":
        with quorrel.Sandbox(isolation="microvm") as sandbox:
            sandbox.execute("true")
    else:
        sandbox = quorrel.Sandbox(isolation="microvm")
        sandbox.execute("true")
        if use == "close":
            sandbox.close()
            assert raised(lambda: sandbox.execute("true")) == (RuntimeError, "Sandbox has been closed")
            assert raised(lambda: sandbox.read_file("/sandbox/x")) == (RuntimeError, "Sandbox has been closed")
    del sandbox
    assert kvm_vm_descriptors_once_settled(before) == before


def test_auto_sandbox_replaces_its_microvm_for_commands():
    sandbox = quorrel.Sandbox()
    before = kvm_vm_descriptors()
    raised(lambda: sandbox.http_request("GET", "https://example.com/"))
    assert kvm_vm_descriptors() == before + 1  # the request's own microVM
    assert sandbox.execute("echo host").stdout == "host\n"
    assert kvm_vm_descriptors() == before  # replaced by the OS level
    sandbox.close()
