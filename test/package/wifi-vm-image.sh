#!/usr/bin/env bash
# Makes the amd64 Debian 12 virtual machine in which autopkgtest's qemu server runs the tests on a
# simulated radio (test/package/autopkgtest.sh), and prints the directory that holds it: Debian's
# amd64 kernel (vmlinuz), which has mac80211_hwsim, its initramfs (initrd.img) and the root file
# system's disk (root.img, raw ext4). Like the armhf machine (arm-vm-image.sh) it has systemd with
# udev, python3 for autopkgtest's helpers, a login prompt on its serial port and a root shell on
# its virtio console hvc1, no network configured, and as its only apt source a local repository
# of the packages given; those that the radio's tests install are installed in it already, the
# network managers among them, whose services stay disabled until a test starts its own.
# Usage: wifi-vm-image.sh DEPENDS INSTALLED
#   DEPENDS    what the package and its tests depend on, as in a Depends field
#   INSTALLED  what the package and the tests that run in the machine depend on, installed
# The disk is made from the tree once, for this script's text, and goes with the tree.
set -euo pipefail
depends=$1
installed=$2
here=$(dirname "$(realpath "$0")")
# shellcheck source=../../scripts/packages.sh
source "$here/../../scripts/packages.sh"
# shellcheck source=../../scripts/debian-tree.sh
source "$here/../../scripts/debian-tree.sh"

hostname=qm-package-test
disk_size=2G

require_packages e2fsprogs >&2

debian_tree wifi-vm amd64 systemd,systemd-sysv,dbus,udev,kmod,initramfs-tools,python3-minimal,apt-utils \
    "$here/setup-wifi-vm-tree.sh" "$hostname" "$depends" "$installed" \
    "$here/autopkgtest-shell@.service" \
    "$here/setup-autopkgtest-testbed.sh"

vm=${tree%/root}/vm-$(sha256sum <"$0" | cut -c1-16)
(
    flock 9
    [ ! -f "$vm/root.img" ] || exit 0
    rm -rf "$vm.new"
    mkdir -p "$vm.new"
    cp -L "$tree/vmlinuz" "$vm.new/vmlinuz"
    cp -L "$tree/initrd.img" "$vm.new/initrd.img"
    mkfs.ext4 -q -F -L root -d "$tree" "$vm.new/root.img" "$disk_size" >&2
    mv "$vm.new" "$vm"
) 9>"${tree%/root}/vm.lock"
echo "$vm"
