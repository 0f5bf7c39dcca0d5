#!/usr/bin/env bash
# Fetches the guest system of the board tests from Debian 12's armel port: the kernel Debian
# builds for the Raspberry Pi Zero and 1 (the meta package linux-image-rpi: ARMv6, the boards'
# ARM1176 core), its device tree for the Zero, and busybox-static, one static program that gives
# the guest its shell and tools. test/board boots them on QEMU's model of that board.
# apt fetches them with a state, cache and source list of this script's own, for the armel
# architecture alone, from the archive that the machine's apt takes Debian 12 from: the machine's
# dpkg never learns of armel. The result stays under build/, keyed by the packages' versions: a
# second run only reads the archive's lists again.
# Progress goes to standard error; the last line on standard output is the absolute path of the
# directory holding vmlinuz, bcm2835-rpi-zero.dtb and busybox.
# Usage: scripts/board-guest.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/debian-archive.sh

work=$PWD/build/board-guest
state=$work/apt
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/source-parts"
# One run at a time: they share the lists and the unpacked result.
exec 9>"$work/lock"
flock 9

progress() { echo "board-guest: $*" >&2; }

archive=$(debian_archive_uri)
cat >"$state/sources.list" <<EOF
deb [arch=armel signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive bookworm main
EOF
# An empty status: nothing is installed in the armel world apt sees here.
touch "$state/status"
apt_options=(-o Dir::State="$state" -o Dir::State::Lists="$state/lists"
    -o Dir::State::status="$state/status" -o Dir::Cache="$state/cache"
    -o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts="$state/source-parts"
    -o APT::Architecture=armel -o APT::Architectures=armel)

progress "reading the armel lists of $archive"
apt-get "${apt_options[@]}" update -qq >&2

# The newest version of package $1 in those lists.
package_version() {
    apt-cache "${apt_options[@]}" show --no-all-versions "$1" | sed -n 's/^Version: //p'
}

# The meta package names the current kernel: its versioned packages leave the archive.
kernel_package=$(apt-cache "${apt_options[@]}" depends linux-image-rpi |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-rpi\)$/\1/p')
[ -n "$kernel_package" ] || {
    echo "board-guest: linux-image-rpi names no kernel package" >&2
    exit 1
}
release=${kernel_package#linux-image-}
kernel_version=$(package_version "$kernel_package")
busybox_version=$(package_version busybox-static)
guest=$work/${kernel_package}_${kernel_version#*:}-busybox-static_${busybox_version#*:}

if [ ! -f "$guest/complete" ]; then
    progress "fetching $kernel_package $kernel_version and busybox-static $busybox_version"
    rm -rf "$guest" && mkdir -p "$guest/packages" "$guest/unpacked"
    # Run as root, apt fetches as its own user where that user may write.
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
        chown _apt "$guest/packages"
    fi
    (cd "$guest/packages" && apt-get "${apt_options[@]}" download -qq \
        "$kernel_package=$kernel_version" "busybox-static=$busybox_version" >&2)
    for package in "$guest"/packages/*.deb; do
        dpkg-deb -x "$package" "$guest/unpacked"
    done
    mv "$guest/unpacked/boot/vmlinuz-$release" "$guest/vmlinuz"
    mv "$guest/unpacked/usr/lib/linux-image-$release/bcm2835-rpi-zero.dtb" "$guest/"
    mv "$guest/unpacked/bin/busybox" "$guest/"
    rm -rf "$guest/packages" "$guest/unpacked"
    touch "$guest/complete"
fi
progress "ready in $guest"
echo "$guest"
