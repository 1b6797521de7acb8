#!/usr/bin/python3
"""Cost of a large environment in one OS-level execution from Python:
Sandbox(isolation="os").execute("true", env=...) with 0, 25 000 and 100 000
variables on a warm sandbox, and the ratio of each to the empty environment.

  QUORREL_BUILD_DIR=build /usr/bin/python3 bench/os/python_env_size_bench.py [runs]

A time linear in the number of variables shows as a 100 000 / 25 000 ratio
near 4. Prints the median of `runs` executions per size. A benchmark, not a
test: it asserts nothing.
"""
import os
import pathlib
import statistics
import sys
import time

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("QUORREL_BUILD_DIR", REPOSITORY / "build")).resolve()
sys.path.insert(0, str(BUILD_DIR / "src" / "python"))

import quorrel  # noqa: E402

SIZES = (0, 25_000, 100_000)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    sb = quorrel.Sandbox(isolation="os")
    sb.execute("true")
    medians = {}
    for size in SIZES:
        env = {f"VAR_{i}": "x" for i in range(size)}
        samples = []
        for _ in range(runs):
            started = time.perf_counter()
            result = sb.execute("true", env=env, timeout=120)
            samples.append(time.perf_counter() - started)
            if result.exit_code != 0:
                sys.exit(f"execute with {size} variables failed: {result.stderr[:200]}")
        medians[size] = statistics.median(samples)
        print(f"{size:>7} variables: {medians[size] * 1000:9.2f} ms")
    print(f"100000 / 25000: {medians[100_000] / medians[25_000]:.1f}")
    print(f"100000 / 0:     {medians[100_000] / medians[0]:.1f}  "
          f"(+{(medians[100_000] - medians[0]) * 1000:.1f} ms)")
    sb.close()


if __name__ == "__main__":
    main()
