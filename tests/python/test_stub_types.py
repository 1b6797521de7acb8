"""The type stub against the values the module really produces.

stubtest compares names and signatures but cannot see what a method returns
or what type an attribute holds. Here every attribute and method result that
an OS-level sandbox can produce is checked against the type quorrel.pyi
declares for it."""
import __future__

import pathlib
import types
import typing

import pytest

import quorrel

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "quorrel.pyi"


def load_stub():
    """The stub executed as Python, annotations left unevaluated until asked for."""
    namespace = {"__name__": "quorrel_stub"}
    code = compile(STUB.read_text(), str(STUB), "exec", flags=__future__.annotations.compiler_flag,
                   dont_inherit=True)
    exec(code, namespace)
    return namespace


STUB_NAMESPACE = load_stub()


def declared_type(member):
    """The declared type of "Class.attribute" or the return type of "Class.method"."""
    class_name, name = member.split(".")
    value = STUB_NAMESPACE[class_name].__dict__[name]
    function = value.fget if isinstance(value, property) else value
    return typing.get_type_hints(function, globalns=STUB_NAMESPACE)["return"]


def conforms(value, hint, receiver):
    """Whether value is of the declared type; receiver is the object the member was read from."""
    origin = typing.get_origin(hint)
    args = typing.get_args(hint)
    if hint is type(None):
        return value is None
    if hint is typing.Self:
        return isinstance(value, type(receiver))
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, arg, receiver) for arg in args)
    if origin is typing.Literal:
        return any(type(value) is type(arg) and value == arg for arg in args)
    if origin is list:
        return type(value) is list and all(conforms(item, args[0], receiver) for item in value)
    if origin is dict:
        return type(value) is dict and all(
            conforms(k, args[0], receiver) and conforms(v, args[1], receiver) for k, v in value.items())
    if isinstance(hint, type) and hint.__module__ == "quorrel_stub":
        return isinstance(value, getattr(quorrel, hint.__name__))
    if hint in (str, bytes, int, float, bool):
        return type(value) is hint  # strict: a bool is not an int here, an int not a float
    raise AssertionError(f"no rule for the declared type {hint!r}")


def observe(sb, root):
    """Runs one operation of each kind and returns {member: [(value, receiver), ...]}."""
    seen = {}

    def record(member, value, receiver):
        seen.setdefault(member, []).append((value, receiver))
        return value

    def call(receiver, class_name, method, *args, **kwargs):
        return record(f"{class_name}.{method}", getattr(receiver, method)(*args, **kwargs), receiver)

    def attributes(obj, class_name, names):
        for name in names:
            record(f"{class_name}.{name}", getattr(obj, name), obj)

    record("Sandbox.is_ready", sb.is_ready(), sb)  # False: no back end yet
    results = [
        call(sb, "Sandbox", "execute", "echo out"),
        call(sb, "Sandbox", "execute", "sleep 5", timeout=0.2),
        call(sb, "Sandbox", "execute_code", "sh", "echo err >&2; exit 3"),
    ]
    call(sb, "Sandbox", "is_ready")
    call(sb, "Sandbox", "wait_ready", 1.0)

    iterator = call(sb, "Sandbox", "stream_execute", "sh -c 'echo out; echo err >&2; exit 3'")
    call(iterator, "StreamIterator", "__iter__")
    events = []
    while True:
        try:
            events.append(call(iterator, "StreamIterator", "__next__"))
        except StopIteration:
            break
    assert {event.event_type for event in events} == {"stdout", "stderr", "exit"}

    file = root / "file.txt"
    call(sb, "Sandbox", "write_file", str(file), "text")
    call(sb, "Sandbox", "read_file", str(file))
    (root / "dir").mkdir()
    (root / "link").symlink_to(file)
    entries = call(sb, "Sandbox", "list_dir", str(root))
    stats = [call(sb, "Sandbox", "stat", str(file)), call(sb, "Sandbox", "stat", str(root / "dir"))]
    call(sb, "Sandbox", "file_exists", str(file))
    call(sb, "Sandbox", "file_exists", str(root / "missing"))
    call(sb, "Sandbox", "rename", str(file), str(root / "moved.txt"))
    call(sb, "Sandbox", "remove_file", str(root / "moved.txt"))

    fs = record("Sandbox.fs", sb.fs, sb)
    call(fs, "FileSystem", "write", str(file), b"bytes")
    call(fs, "FileSystem", "read", str(file))
    entries += call(fs, "FileSystem", "list", str(root))
    stats.append(call(fs, "FileSystem", "stat", str(file)))
    call(fs, "FileSystem", "exists", str(file))
    call(fs, "FileSystem", "rename", str(file), str(root / "moved.txt"))
    call(fs, "FileSystem", "remove", str(root / "moved.txt"))

    process = record("Sandbox.process", sb.process, sb)
    results.append(call(process, "Process", "run", "echo out", timeout=5.0))
    results.append(call(process, "Process", "run_code", "py", "print(1)"))
    events += list(call(process, "Process", "stream", "echo out"))

    for result in results:
        attributes(result, "ExecuteResult", ["stdout", "stderr", "exit_code", "timed_out", "elapsed"])
    for event in events:
        attributes(event, "StreamEvent", ["event_type", "stdout", "stderr", "exit_code", "timed_out"])
    for entry in entries:
        attributes(entry, "DirEntry", ["name", "file_type", "size", "is_symlink"])
    for stat in stats:
        attributes(stat, "FileStat", ["path", "is_dir", "is_file", "size", "mode", "modified_ms"])
    with sb as entered:
        record("Sandbox.__enter__", entered, sb)
    record("Sandbox.__exit__", sb.__exit__(None, None, None), sb)
    call(sb, "Sandbox", "close")
    return seen


@pytest.fixture(scope="module")
def observed(tmp_path_factory):
    with quorrel.Sandbox(isolation="os") as sb:
        return observe(sb, tmp_path_factory.mktemp("stub"))


MEMBERS = [
    "Sandbox.execute", "Sandbox.execute_code", "Sandbox.stream_execute", "Sandbox.wait_ready",
    "Sandbox.is_ready", "Sandbox.close", "Sandbox.__enter__", "Sandbox.__exit__",
    "Sandbox.read_file", "Sandbox.write_file", "Sandbox.list_dir", "Sandbox.stat", "Sandbox.file_exists",
    "Sandbox.remove_file", "Sandbox.rename", "Sandbox.fs", "Sandbox.process",
    "ExecuteResult.stdout", "ExecuteResult.stderr", "ExecuteResult.exit_code", "ExecuteResult.timed_out",
    "ExecuteResult.elapsed",
    "StreamIterator.__iter__", "StreamIterator.__next__",
    "StreamEvent.event_type", "StreamEvent.stdout", "StreamEvent.stderr", "StreamEvent.exit_code",
    "StreamEvent.timed_out",
    "DirEntry.name", "DirEntry.file_type", "DirEntry.size", "DirEntry.is_symlink",
    "FileStat.path", "FileStat.is_dir", "FileStat.is_file", "FileStat.size", "FileStat.mode",
    "FileStat.modified_ms",
    "FileSystem.read", "FileSystem.write", "FileSystem.list", "FileSystem.exists", "FileSystem.remove",
    "FileSystem.rename", "FileSystem.stat",
    "Process.run", "Process.run_code", "Process.stream",
]


@pytest.mark.parametrize("member", MEMBERS)
def test_values_have_the_declared_type(observed, member):
    hint = declared_type(member)
    wrong = [(value, type(value).__name__) for value, receiver in observed[member]
             if not conforms(value, hint, receiver)]
    assert not wrong, f"{member} is declared {hint!r} but produced {wrong}"


@pytest.mark.parametrize("value, hint, expected", [
    (1, int, True), (True, int, False), (1, float, False), (None, int | None, True),
    ("dir", typing.Literal["file", "dir"], True), ("x", typing.Literal["file", "dir"], False),
    ([], list[int], True), ([1, "a"], list[int], False), ({"a": "b"}, dict[str, str], True),
    ({"a": 1}, dict[str, str], False), (b"x", bytes | None, True), ("x", bytes | None, False),
])
def test_conformance_rules(value, hint, expected):
    assert conforms(value, hint, None) is expected
