"""Golden starts from Python on the real guest image: one table from one run.

  scripts/on-real-kvm.sh /usr/bin/python3 bench/vm/python_golden_bench.py [ROUNDS]

with QUORREL_BUILD_DIR pointing at a build tree (default: build) and the
image in $VM_ASSETS_DIR (else ~/.quorrel/assets). Inside the nested-KVM rig
every figure is emulated: compare the rows with each other, not with
hardware.

Each row is the time from Sandbox(isolation="microvm") to the result of its
first execute("true"), measured in a fresh Python process (HOME is a new
private directory, so no golden image exists before the first row):
  cold boot          golden starts off (QUORREL_GOLDEN=0): every VM boots
  first, building    the first sandbox of a process that must make the
                     golden image (boot, capture, write it to disk)
  first, persisted   the first sandbox of a new process that finds the image
                     on disk (load and integrity check)
  further            later sandboxes of the same process (clones)
Then memory: RSS and PSS (/proc/PID/smaps_rollup) that one cold-booted
sandbox and ten idle golden-started sandboxes add to their process.
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
REPOSITORY = HERE.parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("QUORREL_BUILD_DIR", REPOSITORY / "build")).resolve()
ASSETS = os.environ.get("VM_ASSETS_DIR", str(pathlib.Path.home() / ".quorrel" / "assets"))

# Runs in a child process: times `count` sandboxes from construction to the
# first result, keeps them open, and reports the memory they added.
CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import quorrel
from process_footprint import footprint

count = int(sys.argv[2])
before = footprint()
times, boxes = [], []
for _ in range(count):
    started = time.monotonic()
    box = quorrel.Sandbox(isolation="microvm")
    result = box.execute("true")
    times.append((time.monotonic() - started) * 1000)
    assert result.exit_code == 0, result
    boxes.append(box)
after = footprint()
print(json.dumps({"ms": times, "rss": after["rss"] - before["rss"], "pss": after["pss"] - before["pss"]}))
"""


def child(home, count, golden=True):
    env = dict(os.environ, PYTHONPATH=str(HERE), HOME=home, VM_ASSETS_DIR=ASSETS,
               QUORREL_GOLDEN="1" if golden else "0")
    out = subprocess.run([sys.executable, "-c", CHILD, str(BUILD_DIR / "src" / "python"), str(count)],
                         env=env, check=True, capture_output=True, text=True, timeout=900)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    cold, building, persisted, further = [], [], [], []
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as home:
            cold.append(child(home, 1, golden=False)["ms"][0])
            first = child(home, 4)
            building.append(first["ms"][0])
            further.extend(first["ms"][1:])
            persisted.append(child(home, 1)["ms"][0])
    with tempfile.TemporaryDirectory() as home:
        one_cold = child(home, 1, golden=False)
        child(home, 1)  # makes the golden image
        ten_clones = child(home, 10)

    base = statistics.median(cold)
    print(f"Sandbox(isolation=\"microvm\") to the first execute(\"true\") result, real guest image; "
          f"{rounds} rounds, medians")
    print(f"| {'start':<34} | {'ms':>9} | {'x cold boot':>11} | runs |")
    print(f"|{'-' * 36}|{'-' * 11}|{'-' * 13}|------|")
    for label, samples in (("cold boot (QUORREL_GOLDEN=0)", cold),
                           ("first of a process, builds image", building),
                           ("first of a new process, persisted", persisted),
                           ("further sandboxes (clones)", further)):
        m = statistics.median(samples)
        print(f"| {label:<34} | {m:9.1f} | {m / base:10.3f}x | {len(samples):4} |")
    print()
    print(f"| {'memory added to the process':<34} | {'RSS MiB':>9} | {'PSS MiB':>11} |")
    print(f"|{'-' * 36}|{'-' * 11}|{'-' * 13}|")
    print(f"| {'one cold-booted sandbox':<34} | {one_cold['rss']:9.1f} | {one_cold['pss']:11.1f} |")
    print(f"| {'ten golden-started sandboxes':<34} | {ten_clones['rss']:9.1f} | {ten_clones['pss']:11.1f} |")


if __name__ == "__main__":
    main()
