"""Snapshots, restore and fork from Python, on this machine's KVM with the
freestanding test guest (its `counter` command keeps a counter in guest
memory; its files live in guest memory too)."""
import os
import stat

import pytest

import quorrel
from support import raised

needs_kvm = pytest.mark.skipif(not os.access("/dev/kvm", os.R_OK | os.W_OK), reason="/dev/kvm not available")

FORMAT_SUGGESTION = "Suggestion: ensure snapshot comes from a compatible quorrel microVM version"
INVALID_FILE = ("invalid sandbox snapshot. Suggestion: for file-mode snapshots, prefer "
                "from_snapshot()/restore() or to_bytes()")
GUEST_MEMORY = 256 * 1024 * 1024


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """Snapshot directories go under $HOME/.quorrel/snapshots."""
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


def counter(sandbox):
    return int(sandbox.execute("counter").stdout)


class TestSnapshotValues:
    def test_from_bytes(self):
        assert raised(lambda: quorrel.Snapshot.from_bytes(b"")) == (
            ValueError, "snapshot data must not be empty. Suggestion: ensure snapshot data is non-empty and from "
                        "a quorrel microVM snapshot")
        for wrong in (bytearray(b"x"), memoryview(b"x"), "x"):
            assert raised(lambda: quorrel.Snapshot.from_bytes(wrong))[0] is TypeError
        snapshot = quorrel.Snapshot.from_bytes(b"abc")
        assert snapshot.size == 3
        assert snapshot.to_bytes() == b"abc"
        assert raised(lambda: quorrel.Sandbox.from_snapshot(snapshot)) == (
            ValueError, "snapshot data ended early while reading fixed-length field. " + FORMAT_SUGGESTION)

    def test_from_file(self, tmp_path):
        assert raised(lambda: quorrel.Snapshot.from_file(str(tmp_path / "missing")))[0] is FileNotFoundError
        assert raised(lambda: quorrel.Snapshot.from_file(str(tmp_path))) == (ValueError, INVALID_FILE)
        (tmp_path / "empty").write_bytes(b"")
        assert raised(lambda: quorrel.Snapshot.from_file(str(tmp_path / "empty"))) == (ValueError, INVALID_FILE)
        assert raised(lambda: quorrel.Snapshot.from_file(tmp_path / "empty"))[0] is TypeError
        (tmp_path / "data.bin").write_bytes(b"12345")
        snapshot = quorrel.Snapshot.from_file(str(tmp_path / "data.bin"))
        assert snapshot.size == 5
        # Any file is accepted here; restoring needs the state.json beside it.
        error, message = raised(lambda: quorrel.Sandbox.from_snapshot(snapshot))
        assert error is quorrel.SandboxLifecycleError
        assert "No such file or directory" in message

    def test_os_level_refuses_and_creates_nothing(self):
        sandbox = quorrel.Sandbox(isolation="os")
        message = "configured backend does not support snapshot. Suggestion: set isolation to `MicroVm`"
        assert raised(sandbox._capture_snapshot) == (NotImplementedError, message)
        assert raised(sandbox.fork) == (NotImplementedError, message)
        assert raised(sandbox.snapshot) == (NotImplementedError, message)
        assert sandbox.is_ready() is False

    def test_closed_sandbox(self):
        sandbox = quorrel.Sandbox(isolation="os")
        sandbox.close()
        assert raised(sandbox._capture_snapshot) == (RuntimeError, "Sandbox has been closed")
        assert raised(sandbox.fork) == (RuntimeError, "Sandbox has been closed")
        facade = sandbox.snapshot
        assert raised(facade.capture) == (RuntimeError, "Sandbox has been closed")
        assert raised(lambda: facade(1))[0] is TypeError


@needs_kvm
class TestCaptureRestoreFork:
    def test_capture_of_a_lease_writes_a_private_snapshot_directory(self, home):
        with quorrel.Sandbox(isolation="microvm") as sandbox:
            sandbox.write_file("/sandbox/kept.txt", b"before capture")
            first = sandbox.snapshot()
            second = sandbox.snapshot.capture()
            assert first is not second
            assert first.size == second.size == GUEST_MEMORY
            directories = sorted((home / ".quorrel" / "snapshots").iterdir())
            assert len(directories) == 2
            for directory in directories:
                assert stat.S_IMODE(directory.stat().st_mode) == 0o700
                for name in ("memory.bin", "state.json"):
                    assert stat.S_IMODE((directory / name).stat().st_mode) == 0o600
            # The captured sandbox goes on.
            assert sandbox.execute("echo still here").stdout == "still here\n"
            # A lease cannot be forked.
            assert raised(sandbox.fork) == (NotImplementedError, "fork")
            restored = quorrel.Sandbox.from_snapshot(first)
            assert restored.read_file("/sandbox/kept.txt") == b"before capture"
            restored.close()

    def test_restore_continues_the_guest_and_restores_are_independent(self):
        with quorrel.Sandbox(isolation="microvm") as sandbox:
            assert [counter(sandbox) for _ in range(3)] == [1, 2, 3]
            snapshot = sandbox.snapshot()
            assert counter(sandbox) == 4
        one = quorrel.Sandbox.from_snapshot(snapshot)
        two = quorrel.Sandbox.from_snapshot(quorrel.Snapshot.from_bytes(snapshot.to_bytes()))
        assert counter(one) == 4
        assert counter(one) == 5
        assert counter(two) == 4
        assert one.is_ready() and two.is_ready()
        one.close()
        two.close()

    def test_fork_is_independent_both_ways(self):
        with quorrel.Sandbox(isolation="microvm") as pooled:
            pooled.write_file("/sandbox/shared.txt", b"parent's")
            parent = quorrel.Sandbox.from_snapshot(pooled.snapshot())
        child = parent.snapshot.fork()
        assert isinstance(child, quorrel.Sandbox)
        child.write_file("/sandbox/shared.txt", b"child's")
        parent.write_file("/sandbox/parent-only.txt", b"x")
        assert parent.read_file("/sandbox/shared.txt") == b"parent's"
        assert child.read_file("/sandbox/shared.txt") == b"child's"
        assert child.file_exists("/sandbox/parent-only.txt") is False
        grandchild = child.fork()
        assert grandchild.read_file("/sandbox/shared.txt") == b"child's"
        for sandbox in (grandchild, child, parent):
            sandbox.close()

    def test_fork_leaves_no_temporary_directory(self, home):
        with quorrel.Sandbox(isolation="microvm") as pooled:
            parent = quorrel.Sandbox.from_snapshot(quorrel.Snapshot.from_bytes(pooled.snapshot().to_bytes()))
        snapshots = home / ".quorrel" / "snapshots"
        before = sorted(snapshots.iterdir())
        parent.fork().close()
        assert sorted(snapshots.iterdir()) == before
        parent.close()

    def test_fork_of_auto_keeps_the_configuration(self):
        sandbox = quorrel.Sandbox()  # auto: a snapshot makes it hold a microVM of its own
        sandbox.snapshot()
        child = sandbox.fork()
        # Configured "auto", the child's next command runs at the OS level.
        assert child.execute("nproc").stdout.strip().isdigit()
        for s in (child, sandbox):
            s.close()

    def test_written_bytes_restore_only_beside_their_state_file(self, tmp_path):
        with quorrel.Sandbox(isolation="microvm") as sandbox:
            data = sandbox.snapshot().to_bytes()
        (tmp_path / "saved.bin").write_bytes(data)
        loose = quorrel.Snapshot.from_file(str(tmp_path / "saved.bin"))
        assert loose.size == len(data)
        assert raised(lambda: quorrel.Sandbox.from_snapshot(loose))[0] is quorrel.SandboxLifecycleError

    def test_a_truncated_memory_file_is_refused(self, home):
        with quorrel.Sandbox(isolation="microvm") as sandbox:
            snapshot = sandbox.snapshot()
        [directory] = (home / ".quorrel" / "snapshots").iterdir()
        with open(directory / "memory.bin", "r+b") as f:
            f.truncate(GUEST_MEMORY - 1)
        error, message = raised(lambda: quorrel.Sandbox.from_snapshot(snapshot))
        assert error is ValueError
        assert message.endswith(FORMAT_SUGGESTION)

    def test_hostile_snapshot_files_are_refused_at_once(self, home):
        with quorrel.Sandbox(isolation="microvm") as sandbox:
            snapshot = sandbox.snapshot()
        [directory] = (home / ".quorrel" / "snapshots").iterdir()
        memory, state = directory / "memory.bin", directory / "state.json"
        pristine = state.read_text()

        # Each puts a new file (or something else) where the original was.
        def fifo(path):
            os.mkfifo(path)

        def zeros(path):
            path.symlink_to("/dev/zero")

        def sparse(path):
            with open(path, "wb") as f:
                f.truncate(64 << 30)

        def nested(path):
            path.write_text('{"x": ' + "[" * 100000 + "]" * 100000 + "," + pristine[1:])

        def repeated(path):
            path.write_text(pristine.replace('"sandbox_config": {', '"sandbox_config": {"allow_fork": true,', 1))

        cases = [
            (memory, fifo, "snapshot file is not a regular file: " + str(memory)),
            (memory, zeros, "snapshot file is a symbolic link: " + str(memory)),
            (memory, sparse, "guest memory file size mismatch: file has 68719476736, expected 268435456"),
            (state, fifo, "snapshot file is not a regular file: " + str(state)),
            (state, zeros, "snapshot file is a symbolic link: " + str(state)),
            (state, nested, "nesting deeper than 64 levels at line 1, column 70"),
            (state, repeated, "duplicate field `allow_fork`"),
        ]
        aside = home / "original"
        for target, spoil, text in cases:
            target.rename(aside)
            spoil(target)
            error, message = raised(lambda: quorrel.Sandbox.from_snapshot(snapshot))
            assert error is ValueError, (target.name, spoil.__name__, message)
            assert text in message, (target.name, spoil.__name__, message)
            target.unlink()
            aside.rename(target)
        restored = quorrel.Sandbox.from_snapshot(snapshot)
        assert restored.execute("echo whole again").stdout == "whole again\n"
        restored.close()
