"""The guest's root file system as an image beside a small initramfs, against
the earlier layout with everything in the initramfs: one table from one run.

  scripts/on-real-kvm.sh /usr/bin/python3 bench/vm/python_image_bench.py OLD_ASSETS NEW_ASSETS [ROUNDS]

OLD_ASSETS holds vmlinux and rootfs.cpio.gz as built by
`guest/image/build.sh --initramfs-only`; NEW_ASSETS also holds rootfs.erofs
(the default build). QUORREL_BUILD_DIR points at a build tree (default:
build). Inside the nested-KVM rig every figure is emulated: compare the two
columns, not the figures with hardware.

Rows, each measured in a fresh Python process with golden starts off
(QUORREL_GOLDEN=0, so every sandbox boots):
  boot to READY      Sandbox(isolation="microvm") to the result of execute("true")
  MemAvailable       the guest's /proc/meminfo right after that
  host RSS / PSS     what one booted sandbox adds to its process
  python3 -c pass    interpreter start
  import numpy       python3 -c 'import numpy' (median of ROUNDS)
  matplotlib plot    a small line plot saved as PNG (median of ROUNDS)
and the sizes of the files.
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

CHILD = r"""
import json, statistics, sys, time
sys.path.insert(0, sys.argv[1])
import quorrel
from process_footprint import footprint

def timed(box, command):
    started = time.monotonic()
    r = box.execute(command)
    return (time.monotonic() - started) * 1000, r

rounds = int(sys.argv[2])
out = {}
before = footprint()
started = time.monotonic()
box = quorrel.Sandbox(isolation="microvm")
r = box.execute("true")
out["boot"] = (time.monotonic() - started) * 1000
assert r.exit_code == 0, r
r = box.execute("grep MemAvailable: /proc/meminfo")
out["available"] = int(r.stdout.split()[1]) / 1024
after = footprint()
out["rss"] = after["rss"] - before["rss"]
out["pss"] = after["pss"] - before["pss"]
PLOT = ("python3 -c 'import matplotlib.pyplot as plt; plt.plot([1, 2, 3], [1, 4, 9]); "
        "plt.savefig(\"/sandbox/p.png\")'")
for name, command in (("pass", "python3 -c pass"), ("numpy", "python3 -c 'import numpy'"), ("plot", PLOT)):
    times = []
    for _ in range(rounds):
        ms, r = timed(box, command)
        if r.exit_code != 0:
            times = None
            break
        times.append(ms)
    out[name] = statistics.median(times) if times else None
box.close()
print(json.dumps(out))
"""


def measure(assets, rounds):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, PYTHONPATH=str(HERE), HOME=home, VM_ASSETS_DIR=assets, QUORREL_GOLDEN="0")
        done = subprocess.run([sys.executable, "-c", CHILD, str(BUILD_DIR / "src" / "python"), str(rounds)],
                              env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"python_image_bench: the child for {assets} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def size_mib(path):
    return f"{path.stat().st_size / 1048576:.1f} MiB" if path.is_file() else "none"


def cell(value, unit, digits=0):
    return "not in the image" if value is None else f"{value:.{digits}f} {unit}"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    old, new = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    results = {"old": measure(old, rounds), "new": measure(new, rounds)}
    rows = [
        ("boot to READY", lambda r: cell(r["boot"], "ms")),
        ("guest MemAvailable after READY (of 256 MiB)", lambda r: cell(r["available"], "MiB", 1)),
        ("host RSS of one booted VM", lambda r: cell(r["rss"], "MiB", 1)),
        ("host PSS of one booted VM", lambda r: cell(r["pss"], "MiB", 1)),
        ("python3 -c pass", lambda r: cell(r["pass"], "ms")),
        ("python3 -c 'import numpy'", lambda r: cell(r["numpy"], "ms")),
        ("matplotlib plot to PNG", lambda r: cell(r["plot"], "ms")),
    ]
    print(f"| measured in one run, {rounds} rounds per command | everything in the initramfs | image + small initramfs |")
    print("|---|---|---|")
    for name, show in rows:
        print(f"| {name} | {show(results['old'])} | {show(results['new'])} |")
    for name in ("rootfs.cpio.gz", "rootfs.erofs"):
        print(f"| {name} | {size_mib(pathlib.Path(old) / name)} | {size_mib(pathlib.Path(new) / name)} |")
    ratio = results["new"]["rss"] / results["old"]["rss"] if results["old"]["rss"] else float("nan")
    print(f"\nhost RSS new/old: {ratio:.2f}x (goal: at most 0.5x); "
          f"MemAvailable new: {results['new']['available']:.1f} MiB (goal: at least 200)")


if __name__ == "__main__":
    main()
