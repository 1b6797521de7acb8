# Type stub of the extension module `quorrel`.
#
# Installed as quorrel/__init__.pyi next to the module, with py.typed. It
# describes exactly what the built module exposes: `python3 -m mypy.stubtest
# quorrel` compares the two (scripts/check-package.sh), and
# tests/typing/stub_types.py pins the documented types. When a class gains a
# method or attribute, declare it here in the class's block, in the order of
# the module's tables.
#
# The stub is also executed as Python by that test (annotations unevaluated),
# so module-level statements must only use names defined above them.
#
# Conventions:
# - Classes that Python code cannot subclass are @final (stubtest checks it);
#   only `Sandbox` and the exceptions can be subclassed.
# - Attributes are read-only properties.
# - Parameters take the types the module converts: "float" accepts int too,
#   `env`/`headers` must be a dict of str to str, a text list is any sequence
#   of str (a str itself is refused at run time).
# - `rename(from, to)`: "from" is a Python keyword, so the stub makes that
#   parameter positional-only; at run time it can also be passed as
#   **{"from": ...}.

from collections.abc import Sequence
from types import TracebackType
from typing import Literal, Self, final

__all__ = [
    "Sandbox",
    "Snapshot",
    "ExecuteResult",
    "HttpResponse",
    "DirEntry",
    "FileStat",
    "StreamEvent",
    "StreamIterator",
    "FileSystem",
    "Process",
    "SnapshotOps",
    "Network",
    "SandboxError",
    "SandboxProcessError",
    "SandboxHttpError",
    "SandboxLifecycleError",
]

# Data accepted where the module writes bytes: str is written as UTF-8.
_Data = str | bytes
# A request body: bytes, bytearray or any sequence of ints 0..255.
_Body = bytes | bytearray | Sequence[int]

class Sandbox:
    def __new__(
        cls,
        *,
        isolation: str | None = None,
        allowed_http_domains: Sequence[str] | None = None,
    ) -> Self: ...
    # Execution
    def execute(
        self,
        command: str,
        env: dict[str, str] | None = None,
        timeout: float | None = None,
        cwd: str | None = None,
    ) -> ExecuteResult: ...
    def execute_code(
        self,
        language: str,
        code: str,
        *,
        env: dict[str, str] | None = None,
        timeout: float | None = None,
        cwd: str | None = None,
    ) -> ExecuteResult: ...
    def stream_execute(self, command: str) -> StreamIterator: ...
    # Readiness and closing
    def wait_ready(self, timeout_secs: float | None = None) -> None: ...
    def is_ready(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc: BaseException | None,
        _traceback: TracebackType | None,
    ) -> Literal[False]: ...
    # Files
    def read_file(self, path: str) -> bytes: ...
    def write_file(self, path: str, data: _Data) -> None: ...
    def list_dir(self, path: str) -> _DirEntries: ...
    def stat(self, path: str) -> FileStat: ...
    def file_exists(self, path: str) -> bool: ...
    def remove_file(self, path: str) -> None: ...
    def rename(self, __from: str, to: str) -> None: ...
    # Snapshots
    def _capture_snapshot(self) -> Snapshot: ...
    def fork(self) -> Self: ...
    @classmethod
    def from_snapshot(cls, snapshot: Snapshot) -> Self: ...
    # HTTP
    def http_request(
        self,
        method: str,
        url: str,
        headers: dict[str, str] | None = None,
        body: _Body | None = None,
    ) -> HttpResponse: ...
    # Sub-object facades
    @property
    def fs(self) -> FileSystem: ...
    @property
    def process(self) -> Process: ...
    @property
    def network(self) -> Network: ...
    @property
    def snapshot(self) -> SnapshotOps: ...

@final
class Snapshot:
    @classmethod
    def from_bytes(cls, data: bytes) -> Snapshot: ...
    @classmethod
    def from_file(cls, path: str) -> Snapshot: ...
    def to_bytes(self) -> bytes: ...
    @property
    def size(self) -> int: ...

@final
class ExecuteResult:
    @property
    def stdout(self) -> str: ...
    @property
    def stderr(self) -> str: ...
    @property
    def exit_code(self) -> int: ...
    @property
    def timed_out(self) -> bool: ...
    @property
    def elapsed(self) -> float | None: ...

@final
class HttpResponse:
    @property
    def status(self) -> int: ...
    @property
    def headers(self) -> dict[str, str]: ...
    @property
    def body(self) -> bytes: ...

@final
class DirEntry:
    @property
    def name(self) -> str: ...
    @property
    def file_type(self) -> Literal["file", "dir", "symlink", "other"]: ...
    @property
    def size(self) -> int: ...
    @property
    def is_symlink(self) -> bool: ...

# FileSystem has a method named `list`, which hides the builtin in its body.
_DirEntries = list[DirEntry]

@final
class FileStat:
    @property
    def path(self) -> str: ...
    @property
    def is_dir(self) -> bool: ...
    @property
    def is_file(self) -> bool: ...
    @property
    def size(self) -> int: ...
    @property
    def mode(self) -> int: ...
    @property
    def modified_ms(self) -> int | None: ...

@final
class StreamEvent:
    @property
    def event_type(self) -> Literal["stdout", "stderr", "exit", "timeout"]: ...
    @property
    def stdout(self) -> bytes | None: ...
    @property
    def stderr(self) -> bytes | None: ...
    @property
    def exit_code(self) -> int | None: ...
    @property
    def timed_out(self) -> bool: ...

@final
class StreamIterator:
    def __iter__(self) -> StreamIterator: ...
    def __next__(self) -> StreamEvent: ...

@final
class FileSystem:
    def read(self, path: str) -> bytes: ...
    def write(self, path: str, data: _Data) -> None: ...
    def list(self, path: str) -> _DirEntries: ...
    def exists(self, path: str) -> bool: ...
    def remove(self, path: str) -> None: ...
    def rename(self, __from: str, to: str) -> None: ...
    def stat(self, path: str) -> FileStat: ...

@final
class Process:
    def run(
        self,
        command: str,
        env: dict[str, str] | None = None,
        timeout: float | None = None,
        cwd: str | None = None,
    ) -> ExecuteResult: ...
    def run_code(
        self,
        language: str,
        code: str,
        *,
        env: dict[str, str] | None = None,
        timeout: float | None = None,
        cwd: str | None = None,
    ) -> ExecuteResult: ...
    def stream(self, command: str) -> StreamIterator: ...

@final
class SnapshotOps:
    def capture(self) -> Snapshot: ...
    def fork(self) -> Sandbox: ...
    def __call__(self) -> Snapshot: ...

@final
class Network:
    def request(
        self,
        method: str,
        url: str,
        headers: dict[str, str] | None = None,
        body: _Body | None = None,
    ) -> HttpResponse: ...

class SandboxError(Exception): ...
class SandboxProcessError(SandboxError): ...
class SandboxHttpError(SandboxError): ...
class SandboxLifecycleError(SandboxError): ...
