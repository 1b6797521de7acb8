#!/usr/bin/env bash
# The real-guest suite itself, run where KVM boots ordinary kernels (by
# tests/real_guest/run.sh, directly or inside the nested-KVM rig): the C++
# tests of the VMM with the real image, then the Python tests of
# Sandbox(isolation="microvm") on it. Fails when either part fails.
#
#   tests/real_guest/suite.sh BUILD_DIR [GTEST_ARG]...
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
shift
rc=0
"$build/tests/real_guest/real_guest_test" "$@" || rc=$?
echo "== Python on the real guest =="
QUORREL_BUILD_DIR=$build QUORREL_REAL_GUEST=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  "$root/tests/real_guest/python" || rc=$?
exit "$rc"
