#!/usr/bin/env bash
# Boots the real guest image with our VMM and runs the real-guest suite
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
if ! "$root/tests/common/build-target.sh" "$build" real_guest_test; then
  echo "real guest suite: FAILED (build)"
  exit 1
fi
log=$(mktemp)
VM_ASSETS_DIR=$assets "$root/scripts/on-real-kvm.sh" "$build/tests/real_guest/real_guest_test" "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
passed=$(grep -c '^\[       OK \]' "$log")
failed=$(grep -c '^\[  FAILED  \] .*(' "$log")
skipped=$(grep -c '^\[  SKIPPED \]' "$log")
rm -f "$log"
took=$((SECONDS - start))
if [ "$rc" -eq 77 ]; then
  echo "real guest suite: SKIPPED (no KVM that boots an ordinary kernel, no QEMU for the rig)"
elif [ "$rc" -eq 0 ]; then
  echo "real guest suite: $passed passed, $skipped skipped, $failed failed in $took s"
else
  echo "real guest suite: FAILED ($passed passed, $failed failed, exit $rc) in $took s"
fi
exit "$rc"
