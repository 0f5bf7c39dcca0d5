#!/usr/bin/env bash
# The setup step of autopkgtest's testbed on this machine's architecture (dep8-native.testbed), and
# a part of the armhf virtual machine's (setup-arm-vm-tree.sh): a local apt repository of DEPENDS,
# downloaded from the archive and not installed, becomes the testbed's only apt source. The testbed
# has no network: autopkgtest installs each test's Depends from there as it would from the
# archive, and a dependency that the tests do not declare is missing when they run.
# Usage: setup-autopkgtest-testbed.sh ROOT DEPENDS
#   DEPENDS  a Depends field's value, for apt-get satisfy
set -euo pipefail
root=$1
depends=$2
repository=/var/local/debian
# What the tree's own making left in apt's cache is not the repository's.
chroot "$root" apt-get clean
chroot "$root" apt-get satisfy --download-only --no-install-recommends -y -qq "$depends"
mkdir -p "$root$repository"
mv "$root"/var/cache/apt/archives/*.deb "$root$repository/"
chroot "$root" sh -c "cd $repository && apt-ftparchive packages . >Packages"
echo "deb [trusted=yes] file:$repository ./" >"$root/etc/apt/sources.list"
rm -rf "$root"/var/lib/apt/lists/*
chroot "$root" apt-get update -qq
# dpkg without its calls to fsync, as in autopkgtest's own testbeds: a testbed is thrown away after
# its run, never recovered after a crash, and in the virtual machine each sync waits on the
# emulated disk.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/testbed"
