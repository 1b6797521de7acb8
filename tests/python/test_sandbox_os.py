"""Sandbox at the OS level: construction, execute, execute_code, readiness,
closing, ExecuteResult, and the operations only a microVM can serve."""
import math
import os
import sys
import threading
import time
import weakref

import pytest

import quorrel
from support import FLOOD_BOTH_STREAMS, FLOOD_RSS_BOUND, OUTPUT_LIMIT, TRUNCATED, raised, run_isolated

CLOSED = "Sandbox has been closed"
BAD_TIMEOUT = "timeout must be a finite positive float"
CONFIGURED_NO_SNAPSHOT = "configured backend does not support snapshot. Suggestion: set isolation to `MicroVm`"
CURRENT_NO_SNAPSHOT = ("current sandbox backend does not support snapshot. "
                       "Suggestion: set isolation to `MicroVm` and recreate sandbox")
HTTP_OS_ONLY = "HTTP proxy only supports microVM backend. Suggestion: set isolation to `MicroVm`"
UNSUPPORTED_LANGUAGE = ("unsupported language: {}. Supported: bash, sh, shell, python, python3, py, "
                        "javascript, js, node, nodejs")


# ---- constructor ------------------------------------------------------------

def configured_level(sandbox):
    """Tells the configured level apart by the refusals each level gives."""
    request = raised(lambda: sandbox.http_request("GET", "https://example.com/"))
    if request == (NotImplementedError, HTTP_OS_ONLY):
        # os or wasm: wasm has no back end at all.
        try:
            sandbox.execute("true")
        except NotImplementedError as error:
            assert str(error) == "wasm"
            return "wasm"
        return "os"
    # auto or microvm: the request made both create a microVM back end (the
    # test guest); auto still runs commands at the OS level, where the host's
    # programs are, while the test guest knows no "nproc".
    assert request[0] is quorrel.SandboxHttpError
    r = sandbox.execute("nproc")
    return "auto" if r.exit_code == 0 and r.stdout.strip().isdigit() else "microvm"


@pytest.mark.parametrize("text, level", [
    (None, "auto"),
    ("os", "os"),
    (" OS ", "os"),
    ("\t\n os \r\x0b\x0c", "os"),
    ("\u3000Os\u2028\u00a0", "os"),  # Unicode White_Space beyond ASCII
    ("AUTO", "auto"),
    ("Wasm", "wasm"),
    ("microvm", "microvm"),
    (" MicroVM ", "microvm"),
    ("Micro-VM", "microvm"),
    ("micro_vm", "microvm"),
])
def test_constructor_accepts_normalised_isolation(text, level):
    kwargs = {} if text is None else {"isolation": text}
    assert configured_level(quorrel.Sandbox(**kwargs)) == level


@pytest.mark.parametrize("text, shown", [
    ("vm", "vm"),
    (" Foo ", "foo"),
    ("", ""),
    ("micro vm", "micro vm"),
    ("\x1cos", "\x1cos"),        # an information separator is not White_Space
    ("os\u200b", "os\u200b"),    # nor is a zero-width space
    ("ÖS", "Ös"),                # only ASCII letters are lowered
])
def test_constructor_refuses_unknown_isolation(text, shown):
    with pytest.raises(ValueError) as info:
        quorrel.Sandbox(isolation=text)
    assert info.value.args == (f"unknown isolation value: {shown}. Valid values: auto, os, wasm, microvm",)


def test_constructor_does_no_backend_work():
    for level in ("auto", "os", "wasm", "microvm"):
        assert quorrel.Sandbox(isolation=level).is_ready() is False


# ---- execute ----------------------------------------------------------------

def test_execute_returns_output_and_exit_code(sb):
    result = sb.execute("sh -c 'echo out; echo err >&2; exit 3'")
    assert (result.stdout, result.stderr, result.exit_code, result.timed_out) == ("out\n", "err\n", 3, False)
    assert isinstance(result.elapsed, float) and 0 < result.elapsed < 10


def test_execute_without_options_runs_no_shell(sb):
    assert sb.execute("echo $HOME 'a  b' \"c\"").stdout == "$HOME a  b c\n"


def test_execute_with_cwd_runs_through_the_shell(sb, shared_tmp):
    assert sb.execute("pwd", cwd=str(shared_tmp)).stdout == f"{shared_tmp}\n"
    # Variables are expanded and redirections work. A pipeline would need
    # fork, which the default profile refuses (SIGSYS).
    result = sb.execute("echo $HOME >&2", cwd="/tmp")
    assert (result.stdout, result.stderr) == ("", "/tmp\n")
    assert sb.execute("echo a | cat", cwd="/tmp").exit_code == 128 + 31


@pytest.mark.parametrize("cwd", [None, "/tmp"])
def test_execute_env_reaches_the_command(sb, cwd):
    env = {"A": "1 2", "QUOTE": "it's \"x\" $HOME", "EMPTY": ""}
    result = sb.execute("env", env=env, cwd=cwd)
    lines = result.stdout.splitlines()
    assert result.exit_code == 0
    assert "A=1 2" in lines and "QUOTE=it's \"x\" $HOME" in lines and "EMPTY=" in lines


def test_execute_empty_env_is_allowed(sb):
    assert sb.execute("echo hi", env={}).stdout == "hi\n"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"cwd": "/a/../b"}, ValueError, "cwd must not contain '..' path traversal"),
    ({"cwd": "x..y"}, ValueError, "cwd must not contain '..' path traversal"),
    ({"cwd": "/tmp\0x"}, ValueError, "cwd contains characters that cannot be shell-escaped"),
    ({"env": {"A=B": "1"}}, ValueError, "invalid environment variable name: `A=B`"),
    ({"env": {"": "1"}}, ValueError, "invalid environment variable name: ``"),
    ({"env": {"X": "a\0b"}}, ValueError, "environment variable `X` contains NUL byte"),
    ({"env": {"X": "a\0b"}, "cwd": "/tmp"}, ValueError, "environment variable `X` contains NUL byte"),
    ({"timeout": 0}, ValueError, BAD_TIMEOUT),
    ({"timeout": -0.0}, ValueError, BAD_TIMEOUT),
    ({"timeout": -1.0}, ValueError, BAD_TIMEOUT),
    ({"timeout": math.nan}, ValueError, BAD_TIMEOUT),
    ({"timeout": math.inf}, ValueError, BAD_TIMEOUT),
    ({"timeout": 2.0 ** 64}, ValueError, BAD_TIMEOUT),
    ({"timeout": "1"}, TypeError, "argument 'timeout': must be real number, not str"),
    ({"env": {"A": 1}}, TypeError, "argument 'env': 'int' object cannot be converted to 'str'"),
    ({"cwd": b"/tmp"}, TypeError, "argument 'cwd': 'bytes' object cannot be converted to 'str'"),
])
def test_execute_refuses_bad_options(sb, shared_tmp, kwargs, error, message):
    marker = shared_tmp / "ran"
    with pytest.raises(error) as info:
        sb.execute(f"touch {marker}", **kwargs)
    assert info.value.args == (message,)
    assert not marker.exists()


def test_execute_refuses_unbalanced_quotes(sb):
    assert raised(lambda: sb.execute("echo 'a")) == (ValueError, "command parsing failed: mismatched shell-style quotes")


def test_execute_missing_program_is_a_result(sb):
    result = sb.execute("/nonexistent/program")
    assert result.exit_code != 0 and not result.timed_out


def test_execute_timeout_bounds_the_command(sb):
    started = time.monotonic()
    result = sb.execute("sleep 5", timeout=0.3)
    took = time.monotonic() - started
    assert result.timed_out is True
    assert 0.25 < took < 2.0
    assert 0.25 < result.elapsed < 2.0


def test_execute_timeout_longer_than_the_command(sb):
    result = sb.execute("sleep 0.2", timeout=5)
    assert (result.exit_code, result.timed_out) == (0, False)


def test_execute_timeout_is_per_command(sb):
    assert sb.execute("sleep 5", timeout=0.2).timed_out
    assert not sb.execute("sleep 0.4").timed_out


def test_output_is_decoded_lossily(sb):
    result = sb.execute("sh -c \"printf 'a\\377b'; printf '\\376' >&2\"")
    assert result.stdout == "a\ufffdb"
    assert result.stderr == "\ufffd"


def test_large_output_arrives_whole(sb):
    result = sb.execute("head -c 16777216 /dev/zero")
    assert result.exit_code == 0
    assert len(result.stdout) == 16777216 and result.stdout.count("\0") == 16777216


@pytest.mark.parametrize("size, expected", [
    (OUTPUT_LIMIT - 1, "\0" * (OUTPUT_LIMIT - 1)),
    (OUTPUT_LIMIT + 1, "\0" * OUTPUT_LIMIT + TRUNCATED),
    (100 * 1024 * 1024, "\0" * OUTPUT_LIMIT + TRUNCATED),
])
def test_output_past_the_limit_is_cut_and_marked(sb, size, expected):
    result = sb.execute(f"head -c {size} /dev/zero")
    assert (result.exit_code, result.timed_out) == (0, False)
    assert result.stdout == expected


FLOODS = {
    # The command runs to its end; both streams are cut.
    "both streams": (FLOOD_BOTH_STREAMS, None,
                     [0, False, OUTPUT_LIMIT + len(TRUNCATED), OUTPUT_LIMIT + len(TRUNCATED), True]),
    # Endless output until the timeout; the host keeps reading and dropping.
    "yes with a timeout": ("yes", 2, [None, True, 0, 0, False]),
}


@pytest.mark.parametrize("case", FLOODS)
def test_output_flood_keeps_the_host_bounded(case):
    command, timeout, expected = FLOODS[case]
    body = f"""
        r = sb.execute({command!r}, timeout={timeout!r})
        result = [r.exit_code if not r.timed_out else None, r.timed_out, len(r.stdout), len(r.stderr),
                  r.stdout.endswith({TRUNCATED!r}) and r.stderr.endswith({TRUNCATED!r})]
        """
    result, growth = run_isolated(body)
    assert result == expected
    assert growth < FLOOD_RSS_BOUND


def test_execute_result_is_read_only(sb):
    result = sb.execute("true")
    for name in ("stdout", "stderr", "exit_code", "timed_out", "elapsed"):
        with pytest.raises(AttributeError):
            setattr(result, name, None)
    assert [type(getattr(result, n)) for n in ("stdout", "stderr", "exit_code", "timed_out")] == [str, str, int, bool]


def test_execute_holds_the_sandbox_exclusively(sb):
    seen = []

    class Timeout:
        def __float__(self):
            seen.append(raised(sb.is_ready))
            return 5.0

    assert sb.execute("true", timeout=Timeout()).exit_code == 0
    assert seen == [(RuntimeError, "Already mutably borrowed")]


def test_execute_on_another_thread_is_refused(sb, shared_tmp):
    marker = shared_tmp / "ran"
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(raised(lambda: sb.execute(f"touch {marker}"))))
    thread.start()
    thread.join()
    assert outcome == [(RuntimeError, "quorrel.Sandbox is unsendable, but sent to another thread")]
    assert not marker.exists()


# ---- execute_code -----------------------------------------------------------

TRICKY = "it's \"quoted\" $HOME `x` \\ \n second line"


@pytest.mark.parametrize("language, code, stdout", [
    ("bash", "echo ${BASH_VERSION%%.*}; [[ 1 == 1 ]] && echo yes", None),
    ("sh", "echo one; echo two", "one\ntwo\n"),
    ("shell", "printf '%s' \"$0\"", "sh"),
    ("python", "import sys; print(sys.version_info[0])", "3\n"),
    ("python3", "print(sum(range(10)))", "45\n"),
    ("py", f"print({TRICKY!r})", TRICKY + "\n"),
    ("sh", f"printf '%s' '{TRICKY.replace(chr(39), chr(39) + chr(92) + chr(39) + chr(39))}'", TRICKY),
    ("bash", "", ""),
])
def test_execute_code_runs_interpreters(sb, language, code, stdout):
    result = sb.execute_code(language, code)
    assert (result.exit_code, result.stderr) == (0, "")
    if stdout is None:
        assert result.stdout.splitlines()[1] == "yes" and int(result.stdout.splitlines()[0]) >= 4
    else:
        assert result.stdout == stdout


def test_execute_code_python_with_options(sb, shared_tmp):
    result = sb.execute_code("py", "import os; print(os.getcwd(), os.environ['K'])",
                             env={"K": "v w"}, cwd=str(shared_tmp), timeout=10)
    assert result.stdout == f"{shared_tmp} v w\n"


def test_execute_code_timeout(sb):
    result = sb.execute_code("python3", "import time; time.sleep(5)", timeout=0.3)
    assert result.timed_out is True


@pytest.mark.parametrize("language", ["node", "nodejs", "js", "javascript"])
def test_execute_code_node_is_killed_at_the_os_level(sb, language):
    # node needs threads, which the default seccomp profile forbids: SIGSYS.
    assert sb.execute_code(language, "console.log(1)").exit_code == 128 + 31


@pytest.mark.parametrize("language", ["Python", "PY", " py", "ruby", ""])
def test_execute_code_refuses_unknown_language(sb, language):
    assert raised(lambda: sb.execute_code(language, "print(1)")) == (
        ValueError, UNSUPPORTED_LANGUAGE.format(language))


def test_execute_code_quoting_error_comes_first():
    closed = quorrel.Sandbox(isolation="os")
    closed.close()
    assert raised(lambda: closed.execute_code("ruby", "a\0b")) == (
        ValueError, "code contains characters that cannot be shell-escaped")
    assert raised(lambda: closed.execute_code("ruby", "x")) == (ValueError, UNSUPPORTED_LANGUAGE.format("ruby"))
    assert raised(lambda: closed.execute_code("py", "x")) == (RuntimeError, CLOSED)


def test_execute_code_options_are_keyword_only(sb):
    with pytest.raises(TypeError) as info:
        sb.execute_code("py", "print(1)", None)
    assert str(info.value) == "execute_code() takes 3 positional arguments but 4 were given"


def test_execute_code_checks_options_like_execute(sb):
    assert raised(lambda: sb.execute_code("sh", "true", cwd="/..")) == (
        ValueError, "cwd must not contain '..' path traversal")
    assert raised(lambda: sb.execute_code("sh", "true", timeout=0.0)) == (ValueError, BAD_TIMEOUT)


# ---- readiness --------------------------------------------------------------

def test_is_ready_follows_the_backend():
    sandbox = quorrel.Sandbox(isolation="os")
    assert sandbox.is_ready() is False
    assert sandbox.is_ready() is False  # asking creates nothing
    sandbox.execute("true")
    assert sandbox.is_ready() is True
    sandbox.close()
    assert sandbox.is_ready() is False


def test_wait_ready_creates_the_backend_and_returns_at_once():
    sandbox = quorrel.Sandbox(isolation="os")
    started = time.monotonic()
    assert sandbox.wait_ready() is None
    assert sandbox.wait_ready(0.5) is None
    assert time.monotonic() - started < 1.0
    assert sandbox.is_ready() is True


@pytest.mark.parametrize("value, message", [
    (1e-12, "wait_ready timeout must not be zero"),
    (0.0, BAD_TIMEOUT),
    (-3, BAD_TIMEOUT),
    (math.nan, BAD_TIMEOUT),
])
def test_wait_ready_refuses_bad_timeouts(sb, value, message):
    assert raised(lambda: sb.wait_ready(value)) == (ValueError, message)


def test_wait_ready_wasm_is_not_implemented():
    assert raised(lambda: quorrel.Sandbox(isolation="wasm").wait_ready()) == (NotImplementedError, "wasm")


# ---- closing ----------------------------------------------------------------

CLOSED_CALLS = [
    ("execute", lambda s: s.execute("true")),
    ("execute with options", lambda s: s.execute("true", timeout=1, cwd="/tmp")),
    ("execute_code", lambda s: s.execute_code("sh", "true")),
    ("stream_execute", lambda s: s.stream_execute("true")),
    ("wait_ready", lambda s: s.wait_ready()),
    ("read_file", lambda s: s.read_file("/etc/hostname")),
    ("write_file", lambda s: s.write_file("/tmp/quorrel-closed", b"x")),
    ("list_dir", lambda s: s.list_dir("/tmp")),
    ("stat", lambda s: s.stat("/tmp")),
    ("file_exists", lambda s: s.file_exists("/tmp")),
    ("remove_file", lambda s: s.remove_file("/tmp/quorrel-closed")),
    ("rename", lambda s: s.rename("/tmp/a", "/tmp/b")),
    ("_capture_snapshot", lambda s: s._capture_snapshot()),
    ("fork", lambda s: s.fork()),
    ("http_request", lambda s: s.http_request("GET", "https://example.com/")),
    ("process.run", lambda s: s.process.run("true")),
    ("fs.read", lambda s: s.fs.read("/etc/hostname")),
]


@pytest.mark.parametrize("name, call", CLOSED_CALLS, ids=[c[0] for c in CLOSED_CALLS])
def test_every_operation_of_a_closed_sandbox_raises(name, call):
    sandbox = quorrel.Sandbox(isolation="os")
    sandbox.execute("true")
    assert sandbox.close() is None
    assert raised(lambda: call(sandbox)) == (RuntimeError, CLOSED)
    assert not os.path.exists("/tmp/quorrel-closed")


def test_close_twice_and_facades_of_a_closed_sandbox():
    sandbox = quorrel.Sandbox(isolation="os")
    assert sandbox.close() is None
    assert sandbox.close() is None
    assert isinstance(sandbox.fs, quorrel.FileSystem)
    assert isinstance(sandbox.process, quorrel.Process)


def test_with_block_closes_and_propagates():
    with pytest.raises(KeyError):
        with quorrel.Sandbox(isolation="os") as sandbox:
            assert sandbox.execute("echo hi").stdout == "hi\n"
            raise KeyError("boom")
    assert sandbox.is_ready() is False
    assert raised(lambda: sandbox.execute("true")) == (RuntimeError, CLOSED)


def test_enter_and_exit_protocol():
    sandbox = quorrel.Sandbox(isolation="os")
    assert sandbox.__enter__() is sandbox
    assert raised(lambda: sandbox.__exit__(None, None)) == (
        TypeError, "__exit__() missing 1 required positional argument: '_traceback'")
    assert sandbox.__exit__(_exc_type=None, _exc=None, _traceback=None) is False
    assert sandbox.__exit__(ValueError, ValueError("x"), None) is False  # already closed
    assert raised(lambda: sandbox.execute("true")) == (RuntimeError, CLOSED)


def test_dropping_an_open_sandbox_releases_it_quietly():
    class Droppable(quorrel.Sandbox):
        pass  # a subclass instance can be watched through a weak reference

    reports = []
    previous = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        sandbox = Droppable(isolation="os")
        sandbox.execute("true")
        watch = weakref.ref(sandbox)
        del sandbox
        assert watch() is None
    finally:
        sys.unraisablehook = previous
    assert reports == []


# ---- microVM-only operations ------------------------------------------------

def test_snapshot_refused_for_os_level_and_creates_nothing():
    sandbox = quorrel.Sandbox(isolation="os")
    assert raised(sandbox._capture_snapshot) == (NotImplementedError, CONFIGURED_NO_SNAPSHOT)
    assert raised(sandbox.fork) == (NotImplementedError, CONFIGURED_NO_SNAPSHOT)
    assert sandbox.is_ready() is False
    sandbox.execute("true")
    assert raised(sandbox._capture_snapshot) == (NotImplementedError, CONFIGURED_NO_SNAPSHOT)


def test_snapshot_refused_for_wasm():
    sandbox = quorrel.Sandbox(isolation="wasm")
    assert raised(sandbox.fork) == (NotImplementedError, CONFIGURED_NO_SNAPSHOT)


def test_snapshot_of_auto_with_os_backend_keeps_it():
    sandbox = quorrel.Sandbox()
    sandbox.execute("true")
    assert raised(sandbox._capture_snapshot) == (NotImplementedError, CURRENT_NO_SNAPSHOT)
    assert raised(sandbox.fork) == (NotImplementedError, CURRENT_NO_SNAPSHOT)
    assert sandbox.is_ready() is True


@pytest.mark.parametrize("isolation", ["os", "wasm"])
def test_http_request_refused_for_os_and_wasm(isolation):
    sandbox = quorrel.Sandbox(isolation=isolation)
    assert raised(lambda: sandbox.http_request("GET", "https://example.com/")) == (NotImplementedError, HTTP_OS_ONLY)
    assert sandbox.is_ready() is False


def test_http_request_on_auto_replaces_the_os_backend():
    sandbox = quorrel.Sandbox()
    sandbox.execute("true")
    # The request runs on a new microVM back end (the test guest), under the
    # empty whitelist.
    assert raised(lambda: sandbox.http_request("GET", "https://example.com/", {"a": "b"}, b"body")) == (
        quorrel.SandboxHttpError, "example.com. Suggestion: ensure target domain is in allowed_http_domains whitelist")
    # The OS back end is gone; the new microVM is a clone of the booted guest.
    assert sandbox.is_ready() is True
    assert sandbox.execute("echo again").stdout == "again\n"


@pytest.mark.parametrize("kwargs, message", [
    ({"body": "text"}, "argument 'body': Can't extract `str` to `Vec`"),
    ({"body": [1, 256]}, "out of range integral type conversion attempted"),
    ({"headers": {"a": 1}}, "argument 'headers': 'int' object cannot be converted to 'str'"),
    ({"headers": [("a", "b")]}, "argument 'headers': 'list' object cannot be converted to 'dict'"),
])
def test_http_request_argument_errors_come_first(sb, kwargs, message):
    with pytest.raises((TypeError, OverflowError)) as info:
        sb.http_request("GET", "https://example.com/", **kwargs)
    assert message in str(info.value)


@pytest.mark.parametrize("body", [b"", bytearray(b"ab"), [0, 255], None])
def test_http_request_accepts_byte_sequences(sb, body):
    assert raised(lambda: sb.http_request("POST", "https://example.com/", None, body)) == (
        NotImplementedError, HTTP_OS_ONLY)


# ---- published signatures -----------------------------------------------------

@pytest.mark.parametrize("owner, name, signature", [
    (quorrel.Sandbox, "execute", "($self, command, env=None, timeout=None, cwd=None)"),
    (quorrel.Sandbox, "execute_code", "($self, language, code, *, env=None, timeout=None, cwd=None)"),
    (quorrel.Sandbox, "wait_ready", "($self, timeout_secs=None)"),
    (quorrel.Sandbox, "is_ready", "($self)"),
    (quorrel.Sandbox, "close", "($self)"),
    (quorrel.Sandbox, "__enter__", "($self)"),
    (quorrel.Sandbox, "__exit__", "($self, _exc_type, _exc, _traceback)"),
    (quorrel.Sandbox, "stream_execute", "($self, command)"),
    (quorrel.Sandbox, "read_file", "($self, path)"),
    (quorrel.Sandbox, "write_file", "($self, path, data)"),
    (quorrel.Sandbox, "list_dir", "($self, path)"),
    (quorrel.Sandbox, "stat", "($self, path)"),
    (quorrel.Sandbox, "file_exists", "($self, path)"),
    (quorrel.Sandbox, "remove_file", "($self, path)"),
    (quorrel.Sandbox, "rename", "($self, from, to)"),
    (quorrel.Sandbox, "_capture_snapshot", "($self)"),
    (quorrel.Sandbox, "fork", "($self)"),
    (quorrel.Sandbox, "http_request", "($self, method, url, headers=None, body=None)"),
    (quorrel.Process, "run", "($self, command, env=None, timeout=None, cwd=None)"),
    (quorrel.Process, "run_code", "($self, language, code, *, env=None, timeout=None, cwd=None)"),
    (quorrel.Process, "stream", "($self, command)"),
    (quorrel.FileSystem, "read", "($self, path)"),
    (quorrel.FileSystem, "write", "($self, path, data)"),
    (quorrel.FileSystem, "list", "($self, path)"),
    (quorrel.FileSystem, "exists", "($self, path)"),
    (quorrel.FileSystem, "remove", "($self, path)"),
    (quorrel.FileSystem, "rename", "($self, from, to)"),
    (quorrel.FileSystem, "stat", "($self, path)"),
])
def test_text_signatures(owner, name, signature):
    assert getattr(owner, name).__text_signature__ == signature


def test_constructor_signature_and_property_docs():
    assert quorrel.Sandbox.__text_signature__ == "(*, isolation=None, allowed_http_domains=None)"
    assert quorrel.Sandbox.fs.__doc__ == "返回文件系统子模块。"
    assert quorrel.Sandbox.process.__doc__ == "返回进程子模块。"
    assert quorrel.Sandbox.read_file.__doc__.startswith("Read a file from inside the sandbox.")
    assert quorrel.Sandbox.stream_execute.__doc__.startswith(
        "Execute a command and return a streaming iterator of events.")


class TestCycleCollection:
    """A sandbox subclass that keeps its own facades is still collected."""

    @pytest.mark.parametrize("facade", ["fs", "process"])
    def test_cycle_through_a_facade_is_collected(self, facade):
        import gc
        import weakref

        class Keeper(quorrel.Sandbox):
            pass

        sb = Keeper(isolation="os")
        sb.kept = getattr(sb, facade)
        ref = weakref.ref(sb)
        del sb
        gc.collect()
        assert ref() is None
