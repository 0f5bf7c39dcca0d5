#!/usr/bin/env bash
# Makes the armhf Debian 12 virtual machine in which autopkgtest's qemu server runs the armhf
# package's tests (test/package/autopkgtest.sh) under qemu-system-arm, and prints the directory
# that holds it: Debian's armhf kernel (vmlinuz), its initramfs (initrd.img) and the root file
# system's disk (root.img, raw ext4). The machine has systemd with udev, python3 for
# autopkgtest's helpers, a login prompt on its serial port and a root shell on its virtio console
# hvc1 (what the server looks for), no network configured (the server always adds a card: no
# name resolves through the host), and as its only apt source a local repository of the packages
# given, downloaded and not installed, from which autopkgtest installs each test's Depends.
# Usage: arm-vm-image.sh DEPENDS
#   DEPENDS  what the package and its tests depend on, as in a Depends field
# Nothing is emulated through the machine's binfmt_misc, which stays as it is: debootstrap
# unpacks the tree here (its first stage), and the packages' maintainer scripts (its second
# stage), apt and update-initramfs run in a user namespace that mounts a binfmt_misc of its own
# (Linux 6.7 and later give each user namespace its own) and registers there Debian's static
# emulator for 32-bit ARM, taken out of its package without installing it.
# Made once for this script's text and its inputs, by one run at a time, and kept under
# /var/cache/qm-connectivity-watchdog/arm-vm-<key>.
set -euo pipefail
depends=$1
here=$(dirname "$(realpath "$0")")
source "$here/../../scripts/packages.sh"
source "$here/../../scripts/debian-archive.sh"

# The recipe's inputs.
suite=bookworm
architecture=armhf
# Debian's kernel for ARMv7 boards, through its meta package: the versioned ones leave the archive.
kernel=linux-image-armmp
# systemd boots it, udev and kmod load the modules of its devices; apt-utils makes the repository
# of the package under test inside it, as python3 runs autopkgtest's helpers there.
include=systemd,systemd-sysv,dbus,udev,kmod,python3-minimal,apt-utils,initramfs-tools,$kernel
hostname=qm-package-test
disk_size=2G

require_packages debootstrap e2fsprogs util-linux

cache=/var/cache/qm-connectivity-watchdog
key=$(printf '%s\n' "$(sha256sum <"$0")" "$suite" "$architecture" "$include" "$hostname" \
    "$disk_size" "$depends" | sha256sum | cut -c1-16)
image=$cache/arm-vm-$key

fail() {
    echo "arm-vm-image.sh: $*" >&2
    exit 1
}

# Runs COMMAND as root of a new user namespace whose user and group ids 0 to 65535 are the
# machine's own (so that dpkg may give files to any of them), with mount and PID namespaces of
# its own: mounts made there end with it. util-linux's unshare maps ranges only through
# newuidmap, which root does not need: root writes the maps itself, and the command starts once
# they are written.
in_own_user_namespace() {
    local mapped pid
    mapped=$(mktemp -u) && mkfifo "$mapped"
    unshare --user --mount --pid --fork --kill-child --mount-proc -- \
        bash -c 'read -r _ <"$0" && exec "$@"' "$mapped" "$@" &
    pid=$!
    until [ "$(readlink "/proc/$pid/ns/user")" != "$(readlink /proc/self/ns/user)" ]; do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.01
    done
    echo '0 0 65536' >"/proc/$pid/uid_map"
    echo '0 0 65536' >"/proc/$pid/gid_map"
    echo >"$mapped"
    rm "$mapped"
    wait "$pid"
}

# Mounts a binfmt_misc of the current user namespace on MOUNT-POINT and registers there the
# emulator for 32-bit ARM under EMULATOR-ROOT (qemu-user-static's files), with Debian's own
# description of it (/usr/share/binfmts/qemu-arm). Its flag F has the kernel open the emulator
# now, so that it need not be inside the tree that is run.
register_arm_emulator() {
    local mount_point=$1 emulator_root=$2
    local -A field=()
    local name value
    while read -r name value; do
        field[$name]=$value
    done <"$emulator_root/usr/share/binfmts/qemu-arm"
    local flags=
    [ "${field[fix_binary]}" != yes ] || flags+=F
    [ "${field[preserve]}" != yes ] || flags+=P
    [ "${field[credentials]}" != yes ] || flags+=C
    mount -t binfmt_misc binfmt_misc "$mount_point"
    printf ':qemu-arm:M:%s:%s:%s:%s:%s\n' "${field[offset]}" "${field[magic]}" "${field[mask]}" \
        "$emulator_root${field[interpreter]}" "$flags" >"$mount_point/register"
}

# In the user namespace, with the emulator registered: debootstrap's second stage, then the
# local repository of DEPENDS, downloaded through apt's proxy where the machine's apt has one, and
# systemd-resolved, which answers every name lookup at once, with a failure, as it has no name
# server: the device program's resolver (musl's) waits five seconds for a name server that does
# not answer, and a stop during such a lookup waits with it. It comes last, as it takes over
# /etc/resolv.conf.
set_up_tree() {
    local tree=$1 emulator_root=$2 binfmt=$3 depends=$4 proxy=$5
    local apt_proxy=(-o Acquire::http::Proxy="${proxy:-DIRECT}")
    register_arm_emulator "$binfmt" "$emulator_root"
    # debootstrap checks that it may make device nodes, which a user namespace may not, unless it
    # runs in an LXC container; the tree's nodes come from the first stage.
    chroot "$tree" env container=lxc /debootstrap/debootstrap --second-stage
    # man-db's index, which the manual page's test does not use, takes minutes to build on the
    # emulated core each time the test installs man-db.
    echo 'man-db man-db/auto-update boolean false' | chroot "$tree" debconf-set-selections
    chroot "$tree" apt-get satisfy --download-only --no-install-recommends -y -qq \
        "${apt_proxy[@]}" "$depends"
    local repository=/var/local/debian
    mkdir -p "$tree$repository"
    mv "$tree"/var/cache/apt/archives/*.deb "$tree$repository/"
    chroot "$tree" sh -c "cd $repository && apt-ftparchive packages . >Packages"
    chroot "$tree" apt-get install --no-install-recommends -y -qq "${apt_proxy[@]}" \
        systemd-resolved
    chroot "$tree" apt-get clean
    echo "deb [trusted=yes] file:$repository ./" >"$tree/etc/apt/sources.list"
    rm -rf "$tree"/var/lib/apt/lists/*
    chroot "$tree" apt-get update -qq
}

# The initramfs holds, and loads, what mounting the root file system needs (the kernel has
# virtio's PCI transport, its disk and ext4 as modules) and the virtio console, so that hvc1 is
# there from the start. Set before the kernel's package is
# configured, which makes the initramfs with update-initramfs; debootstrap's first stage has not
# unpacked initramfs-tools yet.
configure_initramfs() {
    local tree=$1
    mkdir -p "$tree/etc/initramfs-tools/conf.d" "$tree/etc/initramfs-tools/hooks"
    echo MODULES=list >"$tree/etc/initramfs-tools/conf.d/virtual-machine"
    cat >"$tree/etc/initramfs-tools/hooks/virtual-machine" <<'HOOK'
#!/bin/sh
[ "$1" != prereqs ] || exit 0
. /usr/share/initramfs-tools/hook-functions
for module in virtio_pci virtio_blk ext4 virtio_console; do
    force_load "$module"
done
HOOK
    chmod 755 "$tree/etc/initramfs-tools/hooks/virtual-machine"
}

# What autopkgtest's qemu server needs of the booted system, and a system that boots without
# complaint: the root file system in fstab, a host name that resolves, and a root shell on the
# virtio console hvc1 (the server talks to the testbed through it). The server takes the login
# prompt on the serial port for the sign that the shell is there, and looks for it once: the
# prompt comes after the shell.
configure_system() {
    local tree=$1
    echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' >"$tree/etc/fstab"
    echo "$hostname" >"$tree/etc/hostname"
    printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$hostname" >"$tree/etc/hosts"
    cat >"$tree/etc/systemd/system/autopkgtest-shell@.service" <<'UNIT'
[Unit]
Description=autopkgtest's root shell on %I
BindsTo=dev-%i.device
After=dev-%i.device
Before=serial-getty@ttyAMA0.service

[Service]
ExecStart=/bin/sh
StandardInput=tty-fail
StandardOutput=tty
StandardError=tty
TTYPath=/dev/%I
SendSIGHUP=yes
SuccessExitStatus=0 208 SIGHUP SIGINT SIGTERM SIGPIPE
UNIT
    mkdir -p "$tree/etc/systemd/system/multi-user.target.wants"
    ln -sf ../autopkgtest-shell@.service \
        "$tree/etc/systemd/system/multi-user.target.wants/autopkgtest-shell@hvc1.service"
}

make_image() {
    local work=$image.new
    rm -rf "$work"
    mkdir -p "$work"
    local tree=$work/tree log=$work/make.log
    echo "Making the armhf virtual machine $image" >&2
    debian_debootstrap --foreign --arch="$architecture" --variant=minbase --include="$include" \
        "$suite" "$tree" >"$log" 2>&1 || {
        tail -20 "$log" >&2
        fail "debootstrap's first stage failed"
    }
    configure_initramfs "$tree"

    # The emulator of the machine's own Debian release, never installed here.
    (cd "$work" && apt-get download -qq qemu-user-static) >>"$log" 2>&1 ||
        fail "apt-get download qemu-user-static failed"
    dpkg-deb -x "$work"/qemu-user-static_*.deb "$work/emulator"
    mkdir "$work/binfmt"
    local proxy=
    eval "$(apt-config shell proxy Acquire::http::Proxy)"
    export -f register_arm_emulator set_up_tree
    in_own_user_namespace bash -euo pipefail -c 'set_up_tree "$@"' set_up_tree "$tree" \
        "$work/emulator" "$work/binfmt" "$depends" "$proxy" >>"$log" 2>&1 || {
        tail -20 "$log" >&2
        fail "setting up the armhf tree failed"
    }
    configure_system "$tree"

    cp "$tree/vmlinuz" "$work/vmlinuz"
    cp "$tree/initrd.img" "$work/initrd.img"
    rm -rf "$tree/debootstrap" "$tree"/var/cache/apt/*.bin
    mkfs.ext4 -q -F -L root -d "$tree" "$work/root.img" "$disk_size" >>"$log" 2>&1 || {
        tail -20 "$log" >&2
        fail "mkfs.ext4 failed"
    }
    rm -rf "$tree" "$work/emulator" "$work/binfmt" "$work"/qemu-user-static_*.deb
    mv "$work" "$image"
}

mkdir -p "$cache"
(
    flock 9
    [ -d "$image" ] || make_image
) 9>"$image.lock"
echo "$image"
