#!/usr/bin/env bash
# What the setup steps of the virtual machines' trees share (setup-arm-vm-tree.sh,
# setup-wifi-vm-tree.sh): Debian's kernel of the meta package KERNEL (the versioned ones leave the
# archive) with an initramfs that loads what mounting the root file system needs, and the root
# file system in /etc/fstab.
# Usage: setup-vm-kernel.sh ROOT KERNEL
set -euo pipefail
root=$1
kernel=$2

# The kernel has virtio's PCI transport, its disk and ext4 as modules: the initramfs holds and
# loads those, and the virtio console, so that hvc1 is there from the start. Set before the kernel
# comes, whose installation makes the initramfs; MODULES=list keeps it to them. initramfs-tools is
# in the tree already: installed with the kernel, its trigger would make the initramfs a second
# time, which under an emulator takes as long as the first.
mkdir -p "$root/etc/initramfs-tools/conf.d" "$root/etc/initramfs-tools/hooks"
echo MODULES=list >"$root/etc/initramfs-tools/conf.d/virtual-machine"
cat >"$root/etc/initramfs-tools/hooks/virtual-machine" <<'HOOK'
#!/bin/sh
[ "$1" != prereqs ] || exit 0
. /usr/share/initramfs-tools/hook-functions
for module in virtio_pci virtio_blk ext4 virtio_console; do
    force_load "$module"
done
HOOK
chmod 755 "$root/etc/initramfs-tools/hooks/virtual-machine"
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install --no-install-recommends -y -qq \
    "$kernel"
echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' >"$root/etc/fstab"
