#!/usr/bin/env bash
# Builds one target of a build tree (configuring the tree first if it has
# never been), quietly; on failure shows the end of the build log.
#
#   tests/common/build-target.sh BUILD_DIR TARGET
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
target=$2
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null || exit 1
fi
if ! ninja -C "$build" -j "${QUORREL_JOBS:-$(nproc)}" "$target" >/dev/null; then
  ninja -C "$build" "$target" | tail -n 30
  exit 1
fi
