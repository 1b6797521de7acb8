#!/usr/bin/python3
"""Where one OS-level execution spends its time, step by step.

Runs Sandbox(isolation="os").execute("true") a number of times under
`strace -f -T -ttt` and prints, for the median execution (by wall time from
the first pipe2 of the launcher to the return of its last wait), every system
call of every process involved with its start offset and its duration, and a
table of the steps (summed durations of the calls that make each step up).

  QUORREL_BUILD_DIR=build /usr/bin/python3 bench/os/step_trace.py [executions]

strace stops the traced processes at every call, so the absolute figures are
inflated (by some 10-40 us per call); the table is meant for comparing steps
with each other and one build with another, not for absolute latency, which
python_latency_bench.py measures. A benchmark tool: it asserts nothing.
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

LINE = re.compile(r"^(?:\[pid\s+(\d+)\]\s+)?(\d+\.\d+)\s+(.*?)(?:\s+<(\d+\.\d+)>)?$")

# The step a call belongs to: first matching rule wins.
STEPS = [
    ("parent fork/clone", re.compile(r"^(clone|clone3|fork|vfork)\(")),
    ("unshare / setns", re.compile(r"^(unshare|setns)\(")),
    ("uid/gid maps", re.compile(r"(setgroups|uid_map|gid_map)")),
    ("id drop", re.compile(r"^(setresuid|setresgid|setgroups)\(")),
    ("mounts (propagation, procfs)", re.compile(r"^mount\(")),
    ("Landlock", re.compile(r"^landlock_|O_PATH")),
    ("seccomp load", re.compile(r"^(prctl\(PR_SET_SECCOMP|seccomp\()")),
    ("no-new-privs", re.compile(r"^prctl\(PR_SET_NO_NEW_PRIVS")),
    ("descriptor closing", re.compile(r"^close_range\(")),
    ("exec", re.compile(r"^execve\(")),
    ("waiting (wait4, poll, futex)", re.compile(r"^(wait4|waitid|poll|ppoll|futex|pidfd_open)\(")),
    ("output pipes", re.compile(r"^(pipe2|read|dup2|dup3|fcntl)\(")),
]


def step_of(call):
    for name, rule in STEPS:
        if rule.search(call):
            return name
    return "other"


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    with tempfile.TemporaryDirectory() as tmp:
        log = pathlib.Path(tmp, "trace")
        script = WORKLOAD.format(path=str(BUILD_DIR / "src" / "python"), runs=runs)
        subprocess.run(["strace", "-f", "-T", "-ttt", "-o", str(log), "/usr/bin/python3", "-c", script],
                       check=True, stdout=subprocess.DEVNULL)
        lines = log.read_text().splitlines()

    main_pid = None
    events = []  # (pid, start, call, duration)
    for raw in lines:
        m = re.match(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$", raw)
        if not m:
            continue
        pid, start, rest = int(m.group(1)), float(m.group(2)), m.group(3)
        if main_pid is None:
            main_pid = pid
        dur = re.search(r"<(\d+\.\d+)>$", rest)
        events.append((pid, start, rest, float(dur.group(1)) if dur else 0.0))

    begin = next(i for i, e in enumerate(events) if "MARK-BEGIN" in e[2])
    end = next(i for i, e in enumerate(events) if "MARK-END" in e[2])
    marks = [i for i in range(begin, end) if events[i][0] == main_pid and events[i][2].startswith("getppid(")]
    marks.append(end)
    slices = [events[marks[k]:marks[k + 1]] for k in range(len(marks) - 1)]
    walls = [(s[-1][1] + s[-1][3] - s[0][1]) for s in slices]
    median = sorted(range(len(slices)), key=lambda k: walls[k])[len(slices) // 2]
    chosen = slices[median]
    t0 = chosen[0][1]

    print(f"{len(slices)} traced executions, wall (traced) median {statistics.median(walls) * 1e3:.3f} ms; "
          f"timeline of the median one (pid, start ms, duration ms, call):")
    for pid, start, call, dur in chosen:
        if "resumed>" in call and dur == 0.0:
            continue
        print(f"  {pid:>7} {(start - t0) * 1e3:8.3f} {dur * 1e3:7.3f}  {call[:110]}")

    totals = {}
    for pid, start, call, dur in chosen:
        totals[step_of(call)] = totals.get(step_of(call), 0.0) + dur
    print("\nstep                              sum of call durations (ms, traced)")
    for name, _ in STEPS + [("other", None)]:
        if name in totals:
            print(f"  {name:<32}{totals[name] * 1e3:8.3f}")


if __name__ == "__main__":
    main()
