"""Memory of the calling process, for the benchmarks' child processes."""


def footprint():
    """RSS and PSS in MiB (/proc/self/smaps_rollup)."""
    values = {}
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Rss:", "Pss:"):
                values[parts[0][:-1].lower()] = int(parts[1]) / 1024
    return values
