#!/usr/bin/env bash
# Runs a command where /dev/kvm can boot an ordinary Linux guest: directly
# on a host with hardware virtualization, otherwise inside the nested-KVM
# rig (scripts/nested-kvm.sh). The one place that makes this decision; the
# real-image tests and benchmarks go through it.
#
#   scripts/on-real-kvm.sh COMMAND [ARG]...
#
# QUORREL_REAL_KVM=direct or QUORREL_REAL_KVM=nested forces the choice.
# When neither is possible (no usable /dev/kvm with hardware
# virtualization, and no QEMU for the rig) it prints the reason and exits
# with 77, the "skipped" status of test drivers; it never reports success
# for a command it did not run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG]..." >&2; exit 2; }

# Hardware virtualization: the CPU flag, and a KVM module that runs
# ordinary kernels (kvm_pvm, a paravirtual hypervisor, does not).
direct_reason() {
  [ -r /dev/kvm ] && [ -w /dev/kvm ] || { echo "/dev/kvm is not usable here"; return; }
  grep -qw -E 'vmx|svm' /proc/cpuinfo || { echo "the CPU shows no vmx/svm flag"; return; }
  [ -d /sys/module/kvm_pvm ] && { echo "/dev/kvm is the paravirtual kvm_pvm, which cannot run an ordinary kernel"; return; }
}

mode=${QUORREL_REAL_KVM:-}
case "$mode" in
  direct | nested) ;;
  "")
    why=$(direct_reason)
    if [ -z "$why" ]; then
      mode=direct
    elif command -v qemu-system-x86_64 >/dev/null; then
      mode=nested
    else
      echo "on-real-kvm: SKIPPED: $why, and qemu-system-x86_64 (Debian package qemu-system-x86) is missing for the nested-KVM rig"
      exit 77
    fi
    ;;
  *) echo "on-real-kvm: QUORREL_REAL_KVM must be 'direct' or 'nested', not '$mode'" >&2; exit 2 ;;
esac

if [ "$mode" = direct ]; then
  echo "on-real-kvm: running directly on this host's KVM" >&2
  exec "$@"
fi
echo "on-real-kvm: running inside the nested-KVM rig (emulated hardware virtualization)" >&2
exec "$here/nested-kvm.sh" "$@"
