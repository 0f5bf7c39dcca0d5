#!/usr/bin/env bash
# Makes a Debian 12 virtual machine of a testbed in which autopkgtest's qemu server runs DEP-8
# tests (test/package/autopkgtest.sh): the armhf package's under qemu-system-arm, and those on a
# simulated radio under qemu-system-x86_64. Prints the directory that holds it: Debian's kernel
# (vmlinuz), its initramfs (initrd.img) and the root file
# system's disk (root.img, raw ext4, of the testbed's disk: size). The machine has systemd with
# udev, python3 for autopkgtest's helpers, a login prompt on its serial port and a root shell on
# its virtio console hvc1 (what the server looks for), no network configured (the server always
# adds a card: no name resolves through the host), and as its only apt source a local repository
# of the packages given, installed in it already, so that autopkgtest does not install them at
# each boot under emulation.
# Usage: vm-image.sh TESTBED ARGUMENT...
#   TESTBED   its testbed file (test/testbeds/dep8-armhf.testbed, dep8-wifi.testbed)
#   ARGUMENT  its setup step's: what the package and the tests that run in the machine depend on,
#             as in a Depends field, and for the radio's machine what of that it installs
# The tree is scripts/debian-tree.sh's, finished by the testbed's setup step: its packages'
# scripts run under Debian's emulator in a user namespace of their own, and the machine's
# binfmt_misc stays as it is. The disk is made from it once, for this script's text, and goes
# with the tree.
set -euo pipefail
testbed=$1
here=$(dirname "$(realpath "$0")")
# shellcheck source=../../scripts/packages.sh
source "$here/../../scripts/packages.sh"
# shellcheck source=../../scripts/debian-tree.sh
source "$here/../../scripts/debian-tree.sh"

require_packages e2fsprogs >&2

debian_tree "$@"

vm=${tree%/root}/vm-$(sha256sum <"$0" | cut -c1-16)
(
    flock 9
    [ ! -f "$vm/root.img" ] || exit 0
    rm -rf "$vm.new"
    mkdir -p "$vm.new"
    cp -L "$tree/vmlinuz" "$vm.new/vmlinuz"
    cp -L "$tree/initrd.img" "$vm.new/initrd.img"
    mkfs.ext4 -q -F -L root -d "$tree" "$vm.new/root.img" "$(testbed_field "$testbed" disk)" >&2
    mv "$vm.new" "$vm"
) 9>"${tree%/root}/vm.lock"
echo "$vm"
