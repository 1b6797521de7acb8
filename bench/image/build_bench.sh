#!/usr/bin/env bash
# Time of the root file system image build (guest/image/build-image.py), on
# this machine, in one run:
#   cold           an empty cache: every .deb fetched, then the build
#   packages kept  the .deb files already fetched, the image built anew
#   cached         the result taken from the cache (apt resolves, the .deb
#                  files are hashed, two files copied)
#
#   bench/image/build_bench.sh [AGENT]
#
# AGENT defaults to the newest agent guest/image/build.sh compiled.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=${QUORREL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorrel}
agent=${1:-$(ls -t "$cache"/agent/*/quorrel-agent 2>/dev/null | head -n1)}
if [ -z "$agent" ]; then
  echo "build_bench: no agent; run guest/image/build.sh first" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # label, cache dir, extra arguments
  local start end
  start=$(date +%s.%N)
  /usr/bin/python3 "$root/guest/image/build-image.py" --agent "$agent" --cache "$2" \
    --image "$work/rootfs.erofs" --initramfs "$work/rootfs.cpio.gz" "${@:3}" >/dev/null
  end=$(date +%s.%N)
  printf '| %s | %.1f s |\n' "$1" "$(echo "$end - $start" | bc)"
}

echo "| image build | wall time |"
echo "|---|---|"
run "cold (empty cache, $(du -sh "$cache/debs" 2>/dev/null | cut -f1) of packages fetched)" "$work/cache"
run "packages kept, image built anew" "$work/cache" --no-cache
run "cached" "$work/cache"
echo "image: $(stat -c %s "$work/rootfs.erofs") bytes"
