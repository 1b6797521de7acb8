#!/usr/bin/python3
"""Where one OS-level execution spends its time, step by step.

Runs Sandbox(isolation="os").execute("true") a number of times under
`perf trace` and prints, for the median execution (by wall time from the
launcher's first pipe2 to the return of its last wait), the system calls of
every process involved with start offset and duration, and a table of the
steps: the summed in-kernel durations of the calls that make each step up,
and the wall time of the whole execution.

  QUORREL_BUILD_DIR=build /usr/bin/python3 bench/os/step_trace.py [executions]

Tracing costs time between the calls (the wall figure is inflated by it);
the duration of each call is measured inside the kernel and is close to
the untraced one. A benchmark tool: it asserts nothing.
"""
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("QUORREL_BUILD_DIR", REPOSITORY / "build")).resolve()

WORKLOAD = """
import sys
sys.path.insert(0, {path!r})
import quorrel
sandbox = quorrel.Sandbox(isolation="os")
for _ in range(3):
    sandbox.execute("true")
sys.stdout.flush()
import os
os.write(2, b"MARK-BEGIN\\n")
for _ in range({runs}):
    os.getppid()  # marks the start of one execution in the trace
    sandbox.execute("true")
os.write(2, b"MARK-END\\n")
sandbox.close()
"""

LINE = re.compile(r"^\s*([\d.]+|\?) \(\s*([\d.]*)\s*(?:ms)?\): (\S+)/(\d+)\s+(.*)$")

# The step a call belongs to: first matching rule wins.
STEPS = [
    ("fork/clone (in the child's parent)", re.compile(r"^(clone|clone3|fork|vfork)\(")),
    ("unshare / setns", re.compile(r"^(unshare|setns)\(")),
    ("id drop", re.compile(r"^(setresuid|setresgid|setgroups)\(")),
    ("mounts (propagation, procfs)", re.compile(r"^mount\(")),
    ("Landlock", re.compile(r"^landlock_|PATH\)|^newfstatat\(dfd: \d+, filename")),
    ("seccomp load", re.compile(r"^(prctl\(option: SET_SECCOMP|seccomp\()")),
    ("no-new-privs", re.compile(r"^prctl\(option: SET_NO_NEW_PRIVS")),
    ("descriptor closing", re.compile(r"^close_range\(")),
    ("exec", re.compile(r"^execve\(")),
    ("signal dispositions and mask", re.compile(r"^(rt_sigaction|rt_sigprocmask)\(")),
    ("waiting (wait4, poll, futex, pidfd)", re.compile(r"^(wait4|waitid|poll|ppoll|futex|pidfd_open)\(")),
    ("pipes and standard streams", re.compile(r"^(pipe2|read|dup2|dup3|fcntl)\(")),
]


SUSPENDED = "(a parent suspended in clone(CLONE_VFORK))"
PROGRAM = "(the program's own calls after exec)"


def step_of(call):
    for name, rule in STEPS:
        if rule.search(call):
            return name
    return "other"


def parse(lines):
    """(pid, comm, start ms, duration ms, call) per finished call; a call
    perf splits into a start and a continuation gets the continuation's
    duration and the start's time and text."""
    events, pending = [], {}
    for raw in lines:
        m = LINE.match(raw)
        if not m:
            continue
        start, dur, comm, pid, rest = m.groups()
        pid = int(pid)
        if "[continued]:" in rest:
            began = pending.pop(pid, None)
            if began is not None and dur:
                events.append((pid, comm, began[0], float(dur), began[1]))
            continue
        if not dur:  # unfinished: its duration comes with the continuation
            pending[pid] = (float(start), rest)
            continue
        events.append((pid, comm, float(start), float(dur), rest))
    return sorted(events, key=lambda e: e[2])


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    with tempfile.TemporaryDirectory() as tmp:
        log = pathlib.Path(tmp, "trace")
        script = WORKLOAD.format(path=str(BUILD_DIR / "src" / "python"), runs=runs)
        subprocess.run(["perf", "trace", "-f", "-o", str(log), "/usr/bin/python3", "-c", script],
                       check=True, stdout=subprocess.DEVNULL)
        events = parse(log.read_text().splitlines())

    main_pid = next(e[0] for e in events if e[4].startswith("getppid("))
    marks = [i for i, e in enumerate(events) if e[0] == main_pid and e[4].startswith("getppid(")]
    slices = [events[marks[k] + 1:marks[k + 1]] for k in range(len(marks) - 1)]
    walls = [s[-1][2] + s[-1][3] - s[0][2] for s in slices]
    median = sorted(range(len(slices)), key=lambda k: walls[k])[len(slices) // 2]
    chosen = slices[median]
    t0 = chosen[0][2]

    print(f"{len(slices)} traced executions; wall (traced) median {statistics.median(walls):.3f} ms; "
          f"the median one (pid, start ms, duration ms, call):")
    for pid, comm, start, dur, call in chosen:
        print(f"  {comm[:8]:>8}/{pid:<7} {start - t0:8.3f} {dur:7.3f}  {call[:100]}")

    totals = {}
    executed = set()
    for pid, comm, start, dur, call in chosen:
        if re.match(r"^(clone|clone3)\(", call) and "VFORK" in call:
            name = SUSPENDED  # the children's work, counted in the other steps
        elif pid in executed:
            name = PROGRAM
        else:
            name = step_of(call)
        if call.startswith("execve(") and pid != main_pid:
            executed.add(pid)
        totals[name] = totals.get(name, 0.0) + dur
    print(f"\n  {'step':<44}in-kernel ms (median execution)")
    for name in [n for n, _ in STEPS] + ["other", PROGRAM, SUSPENDED]:
        if name in totals:
            print(f"  {name:<44}{totals[name]:8.3f}")
    print(f"  {'wall, traced':<44}{walls[median]:8.3f}")


if __name__ == "__main__":
    main()
