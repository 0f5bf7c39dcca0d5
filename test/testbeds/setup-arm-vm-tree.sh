#!/usr/bin/env bash
# The setup step of the armhf virtual machine's tree (dep8-armhf.testbed), run by
# scripts/debian-tree.sh where the tree's programs run under the emulator: Debian's armhf kernel
# and an initramfs that loads what mounting the root file system needs, what autopkgtest's qemu
# server needs of the booted system (its root shell, autopkgtest-shell@.service), and the local
# apt repository of autopkgtest's testbeds (setup-autopkgtest-testbed.sh), whose packages are
# installed in it already, so that autopkgtest does not install them at each boot under emulation.
# Usage: setup-arm-vm-tree.sh ROOT DEPENDS
#   DEPENDS  what the package and the tests that run in the machine depend on, as in a Depends
#            field
set -euo pipefail
root=$1
depends=$2
here=$(dirname "$(realpath "$0")")

in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive "$@"; }

"$here/setup-vm-kernel.sh" "$root" linux-image-armmp

cp "$here/autopkgtest-shell@.service" "$root/etc/systemd/system/"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf ../autopkgtest-shell@.service \
    "$root/etc/systemd/system/multi-user.target.wants/autopkgtest-shell@hvc1.service"

# man-db's index, which the manual page's test does not use, takes minutes to build on the
# emulated core each time the test installs man-db.
echo 'man-db man-db/auto-update boolean false' | in_root debconf-set-selections

# systemd-resolved answers every name lookup at once, with a failure, as it has no name server:
# the device program's resolver (musl's) waits five seconds for a name server that does not
# answer, and a stop during such a lookup waits with it. It takes over /etc/resolv.conf, through
# which apt reaches the archive here: fetched first, it is installed last.
mkdir -p "$root/tmp/resolved"
in_root sh -c 'cd /tmp/resolved && apt-get download -qq systemd-resolved'
"$here/setup-autopkgtest-testbed.sh" "$root" "$depends"
in_root apt-get satisfy --no-install-recommends -y -qq "$depends"
in_root sh -c 'apt-get install --no-install-recommends -y -qq /tmp/resolved/systemd-resolved_*.deb'
rm -rf "$root/tmp/resolved"
