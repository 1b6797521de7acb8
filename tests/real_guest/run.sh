#!/usr/bin/env bash
# Boots the real guest image with our VMM and runs the real-guest suite (the
# C++ tests, then the Python tests of tests/real_guest/python; see suite.sh)
# where KVM can boot an ordinary kernel: directly on a host with hardware
# virtualization, else inside the nested-KVM rig (scripts/on-real-kvm.sh
# decides; QUORREL_REAL_KVM=direct|nested forces it).
#
#   tests/real_guest/run.sh [BUILD_DIR] [GTEST_ARG]...     (default: build)
#
# The image comes from the asset directory ($VM_ASSETS_DIR, else
# $HOME/.quorrel/assets); build it first with guest/image/build.sh. Exits
# with 77 when this host can run it neither way. Prints one summary line:
# "real guest suite: ...".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then
  build=$1
  shift
fi
case "$build" in /*) ;; *) build=$root/$build ;; esac

assets=${VM_ASSETS_DIR-${HOME:+$HOME/.quorrel/assets}}
for f in vmlinux rootfs.cpio.gz; do
  if [ ! -f "$assets/$f" ]; then
    echo "real guest suite: FAILED (missing $assets/$f; run guest/image/build.sh)"
    exit 1
  fi
done

start=$SECONDS
for target in real_guest_test quorrel; do
  if ! "$root/tests/common/build-target.sh" "$build" "$target"; then
    echo "real guest suite: FAILED (build of $target)"
    exit 1
  fi
done
log=$(mktemp)
# The snapshot tests hold several 256 MiB guests and their snapshots at once.
export NESTED_KVM_MEMORY=${NESTED_KVM_MEMORY:-4096}
VM_ASSETS_DIR=$assets "$root/scripts/on-real-kvm.sh" "$root/tests/real_guest/suite.sh" "$build" "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
passed=$(grep -c '^\[       OK \]' "$log")
failed=$(grep -c '^\[  FAILED  \] .*(' "$log")
skipped=$(grep -c '^\[  SKIPPED \]' "$log")
python=$(grep -E '^[0-9]+ (passed|failed)|^=+ .*(passed|failed|error)' "$log" | tail -n 1 | tr -d '=' | xargs)
rm -f "$log"
took=$((SECONDS - start))
if [ "$rc" -eq 77 ]; then
  echo "real guest suite: SKIPPED (no KVM that boots an ordinary kernel, no QEMU for the rig)"
elif [ "$rc" -eq 0 ]; then
  echo "real guest suite: C++ $passed passed, $skipped skipped, $failed failed; Python ${python:-no summary} in $took s"
else
  echo "real guest suite: FAILED (C++ $passed passed, $failed failed; Python ${python:-no summary}; exit $rc) in $took s"
fi
exit "$rc"
