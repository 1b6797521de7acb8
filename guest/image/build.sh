#!/usr/bin/env bash
# Builds the guest image into the asset directory:
#   vmlinux          uncompressed ELF kernel (guest/image/build-kernel.sh)
#   rootfs.erofs     read-only root file system image: the Debian packages of
#                    guest/image/packages.txt (guest/image/build-image.py)
#   rootfs.cpio.gz   initramfs with the agent as /init, which mounts the image
#
#   guest/image/build.sh [--cloud-kernel] [--initramfs-only]
#
# --initramfs-only builds the earlier layout instead: no image, and the whole
# root file system (bash, busybox, python3 without extra packages, node,
# copied from this machine) in the initramfs (guest/image/build-rootfs.py).
#
# The asset directory is $VM_ASSETS_DIR, else $HOME/.quorrel/assets, else
# /var/lib/quorrel/vm. Every step is cached under $QUORREL_CACHE_DIR
# (default ${XDG_CACHE_HOME:-$HOME/.cache}/quorrel), so running it again
# with unchanged inputs only checks and copies. --cloud-kernel takes the
# kernel from Debian's linux-image-cloud-amd64 instead of building one (and
# implies --initramfs-only).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
start=$SECONDS

kernel_source=build
layout=image
for arg in "$@"; do
  case "$arg" in
    --cloud-kernel) kernel_source=cloud ;;
    --initramfs-only) layout=initramfs ;;
    *) echo "usage: guest/image/build.sh [--cloud-kernel] [--initramfs-only]" >&2; exit 2 ;;
  esac
done

if [ "$kernel_source" = cloud ] && [ "$layout" = image ]; then
  # Debian's kernel has the persistent-memory driver and erofs as modules,
  # and the guest loads none, so the image could not be mounted.
  echo "guest image: --cloud-kernel builds the initramfs-only layout" >&2
  layout=initramfs
fi

if [ -n "${VM_ASSETS_DIR+set}" ]; then
  assets=$VM_ASSETS_DIR
elif [ -n "${HOME+set}" ]; then
  assets=$HOME/.quorrel/assets
else
  assets=/var/lib/quorrel/vm
fi
if [ -z "$assets" ]; then
  echo "guest image: VM_ASSETS_DIR is set but empty" >&2
  exit 2
fi
cache=${QUORREL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorrel}
export QUORREL_CACHE_DIR=$cache
mkdir -p "$assets" "$cache"

# 1. Kernel.
step=$SECONDS
if [ "$kernel_source" = cloud ]; then
  "$here/fetch-cloud-kernel.sh" "$assets/vmlinux"
else
  "$here/build-kernel.sh" "$assets/vmlinux"
fi
kernel_secs=$((SECONDS - step))

# 2. Agent: a static binary compiled from guest/agent, the protocol module
# (src/protocol, its sources.list) and the few host sources it shares
# (listed here), so the image does not depend on the state of the rest of
# the tree.
step=$SECONDS
cxx=${CXX:-g++}
agent_flags=(-std=c++23 -O2 -Wall -Wextra -Werror -static -s -I"$root/guest/agent" -I"$root/src")
agent_sources=("$root"/guest/agent/*.cpp "$root/src/core/utf8.cpp")
agent_headers=("$root"/guest/agent/*.h "$root/src/core/utf8.h" "$root/src/core/unique_fd.h" "$root"/src/protocol/*.h
               "$root/src/protocol/sources.list")
while read -r file; do
  [ -n "$file" ] && agent_sources+=("$root/src/protocol/$file")
done <"$root/src/protocol/sources.list"
agent_key=$( { "$cxx" --version | head -n1; echo "${agent_flags[*]}"; cat "${agent_headers[@]}" "${agent_sources[@]}"; } |
  sha256sum | cut -c1-16)
agent="$cache/agent/$agent_key/quorrel-agent"
if [ ! -f "$agent" ]; then
  mkdir -p "$(dirname "$agent")"
  "$cxx" "${agent_flags[@]}" "${agent_sources[@]}" -o "$agent.tmp"
  mv "$agent.tmp" "$agent"
  echo "guest image: agent built"
fi
agent_secs=$((SECONDS - step))

install_asset() {  # cached file, asset name
  if ! cmp -s "$1" "$assets/$2" 2>/dev/null; then
    install -m 0644 "$1" "$assets/$2.tmp"
    mv "$assets/$2.tmp" "$assets/$2"
  fi
}

step=$SECONDS
if [ "$layout" = image ]; then
  # 3. Root file system image and the initramfs that mounts it, cached by
  # build-image.py itself (keyed by the agent, the package list and the
  # exact packages apt chooses); it leaves unchanged assets alone.
  /usr/bin/python3 "$here/build-image.py" --agent "$agent" --cache "$cache" \
    --image "$assets/rootfs.erofs" --initramfs "$assets/rootfs.cpio.gz"
else
  # 3. Initramfs holding everything, keyed by the agent, the builder and
  # every host file it copies.
  inputs=(/bin/busybox /bin/bash /usr/bin/python3.11 /usr/bin/node /usr/lib/python3.11 /usr/lib/x86_64-linux-gnu)
  rootfs_key=$( {
    sha256sum "$agent" "$here/build-rootfs.py" "$here/python/quorrel_http.py"
    find -L "${inputs[@]}" -maxdepth 3 -printf '%p %s %T@\n' 2>/dev/null | LC_ALL=C sort
  } | sha256sum | cut -c1-16)
  rootfs="$cache/rootfs/$rootfs_key/rootfs.cpio.gz"
  if [ ! -f "$rootfs" ]; then
    mkdir -p "$(dirname "$rootfs")"
    /usr/bin/python3 "$here/build-rootfs.py" --agent "$agent" --output "$rootfs.tmp" --strip-cache "$cache/stripped"
    mv "$rootfs.tmp" "$rootfs"
  else
    echo "guest image: cached initramfs $rootfs_key"
  fi
  install_asset "$rootfs" rootfs.cpio.gz
  rm -f "$assets/rootfs.erofs"
fi
rootfs_secs=$((SECONDS - step))

kernel_bytes=$(stat -c %s "$assets/vmlinux")
rootfs_bytes=$(stat -c %s "$assets/rootfs.cpio.gz")
rootfs_raw=$(gzip -dc "$assets/rootfs.cpio.gz" | wc -c)
echo "guest image: $assets"
echo "  vmlinux         $kernel_bytes bytes ($((kernel_bytes / 1048576)) MiB)"
echo "  rootfs.cpio.gz  $rootfs_bytes bytes ($((rootfs_bytes / 1048576)) MiB; $((rootfs_raw / 1048576)) MiB unpacked)"
if [ -f "$assets/rootfs.erofs" ]; then
  image_bytes=$(stat -c %s "$assets/rootfs.erofs")
  echo "  rootfs.erofs    $image_bytes bytes ($((image_bytes / 1048576)) MiB)"
  echo "  sha256 image    $(sha256sum "$assets/rootfs.erofs" | cut -c1-64)"
fi
echo "  sha256 rootfs   $(sha256sum "$assets/rootfs.cpio.gz" | cut -c1-64)"
echo "guest image: done in $((SECONDS - start)) s (kernel $kernel_secs s, agent $agent_secs s, root file system $rootfs_secs s)"
