#!/usr/bin/env bash
# Runs the real-guest suite as two processes at once, each with its own
# guest: the 1 MiB output case (the slowest: every guest-to-host byte costs
# a VM exit) and everything else. Their lines are prefixed with [bulk] and
# [main]; the exit status is 0 only when both pass.
#
#   tests/real_guest/run-parallel.sh TEST_BINARY
set -uo pipefail
binary=$1
bulk='RealGuestBulk.*'
# With pipefail a pipeline fails when the test program does.
"$binary" --gtest_filter="$bulk" 2>&1 | sed -u 's/^/[bulk] /' &
bulk_pid=$!
"$binary" --gtest_filter="-$bulk" 2>&1 | sed -u 's/^/[main] /'
main_rc=$?
wait "$bulk_pid"
bulk_rc=$?
[ "$main_rc" -eq 0 ] && [ "$bulk_rc" -eq 0 ]
