#!/usr/bin/env bash
# Runs the whole test suite: C++ unit tests (Release and sanitized builds),
# the Python tests, the guest image validation under QEMU, the guest image
# booted by our VMM (on a KVM that runs ordinary kernels, else in the
# nested-KVM rig), a short fuzz run, and the pip installation with its type
# stub checks.
# Expects the dependencies of scripts/install-deps.sh.
#
# The plain tests run against the Release build (build-release/), the
# configuration pip installs; the sanitized build is RelWithDebInfo.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
failed=()
skipped=()
# A step that exits with 77 could not run on this machine: it is reported
# as skipped, never as passed.
step() {
  local name=$1
  shift
  echo
  echo "== $name =="
  local start=$SECONDS rc=0
  "$@" || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "== $name: ok ($((SECONDS - start)) s) =="
  elif [ "$rc" -eq 77 ]; then
    echo "== $name: SKIPPED ($((SECONDS - start)) s) =="
    skipped+=("$name")
  else
    echo "== $name: FAILED ($((SECONDS - start)) s) =="
    failed+=("$name")
  fi
}

ctest_in() {
  ctest --test-dir "$1" --output-on-failure -j "${QUORREL_TEST_JOBS:-2}" --timeout 900
}

ctest_sanitized() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest_in build-asan
}

pytest_run() {
  local rc=0
  QUORREL_BUILD_DIR="$root/build-release" /usr/bin/python3 -m pytest -q tests/python || rc=$?
  # 5 means no test was collected: that is a failure of the suite here too.
  return $rc
}

step "build (Release)" scripts/build.sh release
step "C++ unit tests" ctest_in build-release
step "build (ASan+UBSan)" scripts/build.sh asan
step "C++ unit tests (ASan+UBSan)" ctest_sanitized
step "Python tests" pytest_run
if [ -x tests/qemu/run.sh ]; then
  if [ -x guest/image/build.sh ]; then
    step "guest image" guest/image/build.sh
    step "guest image build checks" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/image
  fi
  step "guest image under QEMU" tests/qemu/run.sh build-release
fi
if [ -x tests/real_guest/run.sh ]; then
  # Directly where the CPU has hardware virtualization, else inside the
  # nested-KVM rig (scripts/on-real-kvm.sh decides).
  step "guest image on our VMM" tests/real_guest/run.sh build-release
fi
if [ -x fuzz/run.sh ]; then
  step "fuzz (short)" fuzz/run.sh "${QUORREL_FUZZ_SECONDS:-20}"
fi
step "pip install, wheel and type stub" scripts/check-package.sh

echo
if [ ${#skipped[@]} -gt 0 ]; then
  echo "SKIPPED steps (could not run here): ${skipped[*]}"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED steps: ${failed[*]}"
  exit 1
fi
echo "all test steps passed"
