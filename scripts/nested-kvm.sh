#!/usr/bin/env bash
# Runs one command inside a throwaway Linux machine ("L1") whose /dev/kvm is
# KVM on emulated hardware virtualization: QEMU's TCG emulator with -cpu max
# emulates AMD SVM with nested paging, and Debian's amd64 kernel loads
# kvm_amd on it. This is how the microVM level boots real Linux guests on
# machines whose own /dev/kvm cannot (see README, "The microVM level on
# machines without hardware virtualization").
#
#   scripts/nested-kvm.sh [--timeout SECONDS] [--env NAME]... [--] COMMAND [ARG]...
#
# L1 sees this machine's whole file system through a copy-on-write layer:
# the build tree, /usr/bin/python3 with pytest and the guest assets are there
# unchanged, and whatever L1 writes stays in its memory and is gone when it
# stops. COMMAND runs as root in the caller's working directory, with
# standard input from /dev/null, the caller's HOME, a standard PATH, the
# caller's VM_ASSETS_DIR, QUORREL_*, GTEST_* and PYTEST_ADDOPTS variables
# (plus every --env NAME), and QUORREL_NESTED_KVM=1. Its standard output
# and standard error are streamed to ours; its exit status is ours.
#
# Our own exit statuses: 124 when the time limit (--timeout, else
# $NESTED_KVM_TIMEOUT, else 1800 s) ended the run; 125 when the rig could
# not run the command (the reason is on standard error).
#
# Settings: NESTED_KVM_MEMORY (MiB, default 3072), NESTED_KVM_CPUS (default
# 1), NESTED_KVM_CACHE (default ~/.cache/quorrel/nested-kvm: the unpacked
# kernel and modules, one directory per Debian package version).
set -uo pipefail

me=nested-kvm
here=$(cd "$(dirname "$0")" && pwd)
die() {
  echo "$me: $*" >&2
  exit 125
}

limit=${NESTED_KVM_TIMEOUT:-1800}
extra_env=()
while [ $# -gt 0 ]; do
  case "$1" in
    --timeout) [ $# -ge 2 ] || die "--timeout needs a number of seconds"; limit=$2; shift 2 ;;
    --env) [ $# -ge 2 ] || die "--env needs a variable name"; extra_env+=("$2"); shift 2 ;;
    --) shift; break ;;
    -*) die "unknown option $1 (usage: $0 [--timeout SECONDS] [--env NAME]... [--] COMMAND [ARG]...)" ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || die "usage: $0 [--timeout SECONDS] [--env NAME]... [--] COMMAND [ARG]..."
case "$limit" in '' | *[!0-9]*) die "--timeout must be a whole number of seconds, not '$limit'" ;; esac

# --- what the host must provide
qemu=$(command -v qemu-system-x86_64) || die "qemu-system-x86_64 not found (Debian package qemu-system-x86)"
busybox=/bin/busybox
dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q 'install ok installed' ||
  die "busybox-static is not installed (L1's first stage needs a static /bin/busybox)"
[ -x "$busybox" ] || die "$busybox missing (Debian package busybox-static)"
for tool in apt-get apt-cache dpkg-deb cpio; do
  command -v "$tool" >/dev/null || die "$tool not found"
done

# --- the L1 kernel and the modules it loads, cached by Debian package version
cache=${NESTED_KVM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorrel/nested-kvm}
mkdir -p "$cache" || die "cannot create the cache directory $cache"
# The modules L1 loads (their dependencies are added at fetch time), and a
# description of what a cache entry holds: an entry made for another
# description is fetched again.
wanted="kvm-amd virtio_pci 9pnet_virtio 9p overlay"
layout="stripped ELF vmlinux; modules $wanted"

# Reads a module's dependencies from its .modinfo section.
module_depends() {
  objcopy -O binary --only-section=.modinfo "$1" /dev/stdout 2>/dev/null | tr '\0' '\n' |
    sed -n 's/^depends=//p' | tr ',' ' '
}

# Copies module $1 and, first, every module it depends on from the unpacked
# tree $2 to $3, appending each module's name to $3/load-order.
declare -A placed=()
place_module() {
  local name=$1 tree=$2 out=$3 key file dep
  key=${name//-/_}
  [ -n "${placed[$key]:-}" ] && return 0
  placed[$key]=1
  if grep -Eq "/${name//[-_]/[-_]}\.ko$" "$tree/modules.builtin"; then return 0; fi
  file=$(find "$tree/kernel" -name "${name//[-_]/[-_]}.ko*" | head -n 1)
  [ -n "$file" ] || { echo "$me: module $name is not part of $(basename "$tree")" >&2; return 1; }
  case "$file" in
    *.ko.xz) xz -dc "$file" > "$out/$key.ko" ;;
    *.ko.zst) zstd -qdc "$file" > "$out/$key.ko" ;;
    *) cp "$file" "$out/$key.ko" ;;
  esac || { echo "$me: cannot unpack $file" >&2; return 1; }
  for dep in $(module_depends "$out/$key.ko"); do
    place_module "$dep" "$tree" "$out" || return 1
  done
  echo "$key" >> "$out/load-order"
}

kernel_dir() {
  local pkg ver
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  if [ -n "$pkg" ]; then
    ver=$(apt-cache show --no-all-versions "$pkg" 2>/dev/null | awk '/^Version:/ { print $2; exit }')
  fi
  if [ -z "$pkg" ] || [ -z "$ver" ]; then
    # No package lists (offline): the newest kernel fetched before will do.
    local newest
    newest=$(ls -d "$cache"/linux-image-*/ 2>/dev/null | sort -V | tail -n 1)
    if [ -n "$newest" ] && [ "$(cat "$newest/layout" 2>/dev/null)" = "$layout" ]; then
      echo "${newest%/}"
      return 0
    fi
    echo "$me: apt does not know the Debian package linux-image-amd64 and nothing usable is cached in $cache (run apt-get update)" >&2
    return 1
  fi
  local dir=$cache/${pkg}_$ver
  [ "$(cat "$dir/layout" 2>/dev/null)" = "$layout" ] && { echo "$dir"; return 0; }
  echo "$me: fetching $pkg $ver (once; kept in $dir)" >&2
  local tmp
  tmp=$(mktemp -d "$cache/fetch.XXXXXX") || return 1
  if ! (cd "$tmp" && apt-get download "$pkg=$ver" >/dev/null 2>"$tmp/apt.log"); then
    echo "$me: cannot download the Debian package $pkg ($ver) with apt-get download:" >&2
    cat "$tmp/apt.log" >&2
    rm -rf "$tmp"
    return 1
  fi
  if ! dpkg-deb -x "$tmp"/*.deb "$tmp/x"; then
    echo "$me: cannot unpack $(ls "$tmp"/*.deb)" >&2
    rm -rf "$tmp"
    return 1
  fi
  local kver
  kver=$(ls "$tmp/x/lib/modules" | head -n 1)
  # Booted as an ELF through its PVH entry: decompressing a bzImage under
  # the emulator costs about 15 s per boot.
  mkdir -p "$tmp/k/modules" &&
    /usr/bin/python3 "$here/../guest/image/extract-vmlinux.py" "$tmp/x/boot/vmlinuz-$kver" "$tmp/vmlinux" >/dev/null &&
    objcopy --strip-all "$tmp/vmlinux" "$tmp/k/vmlinux" ||
    { rm -rf "$tmp"; return 1; }
  : > "$tmp/k/modules/load-order"
  local m
  for m in $wanted; do
    place_module "$m" "$tmp/x/lib/modules/$kver" "$tmp/k/modules" || { rm -rf "$tmp"; return 1; }
  done
  echo "$layout" > "$tmp/k/layout"
  rm -rf "$dir"
  mv "$tmp/k" "$dir" || { rm -rf "$tmp"; return 1; }
  rm -rf "$tmp"
  echo "$dir"
}
command -v objcopy >/dev/null || die "objcopy not found (Debian package binutils)"
kdir=$(kernel_dir) || exit 125

# --- this run's initramfs: busybox, the modules, the two init stages
run=$(mktemp -d "${TMPDIR:-/tmp}/nested-kvm.XXXXXX") || die "mktemp failed"
qpid=
cleanup() {
  [ -n "$qpid" ] && kill -TERM "$qpid" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ir=$run/initramfs
mkdir -p "$ir/bin" "$ir/mods" "$ir/dev" "$ir/proc" "$ir/sys" "$ir/lower" "$ir/rw" "$ir/root" || die "mkdir failed"
cp "$busybox" "$ir/bin/busybox" || die "cannot copy $busybox"
cp "$kdir"/modules/*.ko "$kdir/modules/load-order" "$ir/mods/" || die "cannot copy the modules from $kdir"

# The command, its directory and its environment, quoted for bash.
{
  printf 'cd %q || { echo "%s: cannot enter %q in L1" >&2; return 125; }\n' "$PWD" "$me" "$PWD"
  printf 'export HOME=%q PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb\n' "$HOME"
  # Tells programs (benchmarks) that their figures are emulated ones.
  printf 'export QUORREL_NESTED_KVM=1\n'
  for name in $(compgen -e); do
    case "$name" in
      VM_ASSETS_DIR | QUORREL_* | GTEST_* | PYTEST_ADDOPTS) printf 'export %s=%q\n' "$name" "${!name}" ;;
    esac
  done
  for name in "${extra_env[@]}"; do
    [ -n "${!name+set}" ] && printf 'export %s=%q\n' "$name" "${!name}"
  done
  printf 'command=('
  printf '%q ' "$@"
  printf ')\n'
} > "$ir/command"

cat > "$ir/init" <<'STAGE1'
#!/bin/busybox sh
# L1, first stage: modules, then this machine's root as a copy-on-write
# root file system, then the second stage inside it.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
fail() {
  echo "nested-kvm: in L1: $*"
  echo 125 > /dev/ttyS2
  poweroff -f
}
for m in $(cat /mods/load-order); do
  insmod "/mods/$m.ko" || fail "loading module $m failed"
done
[ -c /dev/kvm ] || fail "/dev/kvm did not appear after loading kvm_amd"
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose host /lower ||
  fail "mounting this machine's root over 9p failed"
mount -t tmpfs -o size=75% rw /rw && mkdir /rw/upper /rw/work || fail "tmpfs for the writable layer failed"
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work root /root ||
  fail "the copy-on-write root (overlay over 9p) failed"
mount -t tmpfs -o mode=755 run /root/run || fail "tmpfs on /run failed"
mkdir -p /root/run/nested-kvm
cp /command /stage2 /root/run/nested-kvm/
for d in proc sys dev; do mount --move /$d /root/$d; done
exec switch_root /root /bin/bash /run/nested-kvm/stage2
STAGE1

cat > "$ir/stage2" <<'STAGE2'
# L1, second stage: runs the command in this machine's file system view.
# ttyS0 carries its standard output, ttyS1 (the console) its standard
# error, ttyS2 its exit status.
ln -s /proc/self/fd /dev/fd
ln -s fd/0 /dev/stdin
ln -s fd/1 /dev/stdout
ln -s fd/2 /dev/stderr
exec 3>/dev/ttyS0 4>/dev/ttyS1 5>/dev/ttyS2
stty -F /dev/ttyS0 raw -echo
stty -F /dev/ttyS1 raw -echo
mount -t tmpfs -o mode=1777 shm /dev/shm 2>/dev/null
ip link set lo up 2>/dev/null
status=125
if source /run/nested-kvm/command; then
  "${command[@]}" < /dev/null 2> >(cat >&4) | cat >&3
  status=${PIPESTATUS[0]}
  wait
fi
echo "$status" >&5
exec 3>&- 4>&- 5>&-
echo 0 > /proc/sys/kernel/printk
/bin/busybox poweroff -f
STAGE2
chmod +x "$ir/init" || die "chmod failed"
# Not compressed: inflating it under the emulator takes longer than copying.
(cd "$ir" && find . | cpio -o -H newc --quiet > "$run/initramfs.cpio") || die "cannot pack the initramfs"

# --- L1
# QEMU writes the console to stderr.out and reads (nothing) from stderr.in.
mkfifo "$run/stderr.in" "$run/stderr.out" || die "mkfifo failed"
cat < "$run/stderr.out" >&2 &
relay=$!
: > "$run/status"
timeout -k 10 "$limit" "$qemu" -nodefaults -no-user-config -display none -no-reboot \
  -accel tcg -cpu max -smp "${NESTED_KVM_CPUS:-1}" -m "${NESTED_KVM_MEMORY:-3072}" \
  -kernel "$kdir/vmlinux" -initrd "$run/initramfs.cpio" \
  -append "console=ttyS1 loglevel=3 panic=-1 mitigations=off init_on_alloc=0" \
  -chardev stdio,id=out,signal=off -device isa-serial,chardev=out,index=0 \
  -chardev "pipe,id=err,path=$run/stderr" -device isa-serial,chardev=err,index=1 \
  -chardev "file,id=status,path=$run/status" -device isa-serial,chardev=status,index=2 \
  -fsdev local,id=root,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=root,mount_tag=host \
  < /dev/null &
qpid=$!
wait "$qpid"
qemu_status=$?
qpid=
# The relay ends at QEMU's exit; open and close the FIFO once in case QEMU
# never opened it, so that the relay is never left waiting.
exec 9<> "$run/stderr.out"
exec 9>&-
wait "$relay"

status=$(tr -dc '0-9\n' < "$run/status" | head -n 1)
if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
  echo "$me: time limit of $limit s reached: L1 and the command were stopped" >&2
  exit 124
fi
if [ -z "$status" ]; then
  die "L1 ended (QEMU exit status $qemu_status) without reporting the command's status"
fi
exit "$status"
