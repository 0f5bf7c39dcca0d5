#!/usr/bin/env bash
# The setup step of the amd64 virtual machine's tree (dep8-wifi.testbed), run by
# scripts/debian-tree.sh: Debian's amd64 kernel and an initramfs that loads what mounting the root
# file system needs, what autopkgtest's qemu server needs of the booted system (its root shell,
# autopkgtest-shell@.service), and the local apt repository of autopkgtest's testbeds
# (setup-autopkgtest-testbed.sh), whose packages are installed in it already but those that a
# test must install itself.
# Usage: setup-wifi-vm-tree.sh ROOT DEPENDS INSTALLED
#   DEPENDS    what the package and the tests that run in the machine depend on, as in a Depends
#              field: the repository
#   INSTALLED  of those, what is installed from the repository
set -euo pipefail
root=$1
depends=$2
installed=$3
here=$(dirname "$(realpath "$0")")
shell_unit=$here/autopkgtest-shell@.service

in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive "$@"; }

"$here/setup-vm-kernel.sh" "$root" linux-image-amd64
# The login prompt that the server waits for is on the PC's first serial port, which the kernel's
# command line (one word, the root) does not name as its console: its getty is enabled here.
sed 's/ttyAMA0/ttyS0/' "$shell_unit" >"$root/etc/systemd/system/${shell_unit##*/}"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants" "$root/etc/systemd/system/getty.target.wants"
ln -sf ../autopkgtest-shell@.service \
    "$root/etc/systemd/system/multi-user.target.wants/autopkgtest-shell@hvc1.service"
ln -sf /lib/systemd/system/serial-getty@.service \
    "$root/etc/systemd/system/getty.target.wants/serial-getty@ttyS0.service"
echo 'man-db man-db/auto-update boolean false' | in_root debconf-set-selections

"$here/setup-autopkgtest-testbed.sh" "$root" "$depends"
in_root apt-get satisfy --no-install-recommends -y -qq "$installed"
# Each test starts the network manager it is about: the others, installed beside it, must not
# take the radio at boot.
for service in NetworkManager.service dhcpcd.service; do
    [ ! -e "$root/lib/systemd/system/$service" ] || in_root systemctl disable "$service"
done
