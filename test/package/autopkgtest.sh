#!/usr/bin/env bash
# Runs the package's as-installed tests (debian/tests, DEP-8) with autopkgtest, against the
# built package, in a testbed of the package's architecture that boots systemd and is thrown away
# after the run and after each test that breaks it: for this machine's architecture a podman
# container; for armhf a virtual machine, Debian's armhf kernel on an emulated Cortex-A7
# (qemu-system-arm -M virt), booted by autopkgtest's qemu server. Prints autopkgtest's summary,
# and for the virtual machine the kernel release, machine, dpkg architecture and system state
# it reported at each boot; fails if any test did not pass, a skipped one included.
# Usage: autopkgtest.sh DEB SOURCE-DIR
#   DEB is the package, SOURCE-DIR the source tree it was built from, whose debian/tests are run.
# The testbed has no network. It holds, besides systemd, a local apt repository of what the
# package and the tests depend on, downloaded from Debian's archive and not installed:
# autopkgtest installs each test's Depends from there as it would from the archive, and a
# dependency that the tests do not declare is missing when they run. The container's image is a
# Debian 12 tree made by debootstrap, kept under /var/cache/qm-connectivity-watchdog/autopkgtest
# for later runs; the virtual machine is made by test/package/arm-vm-image.sh, kept there too.
set -euo pipefail
deb=$(realpath "$1")
source_dir=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
source "$here/../../scripts/packages.sh"
source "$here/../../scripts/debian-archive.sh"

architecture=$(dpkg-deb --field "$deb" Architecture)

fail() {
    echo "autopkgtest.sh: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root, to boot a container"

# The dependencies that the testbed may have to install: the package's own and the tests', but
# not the package itself (@).
depends=$(
    {
        dpkg-deb --field "$deb" Depends
        awk 'tolower($0) ~ /^depends:/ { sub(/^[^:]*:/, ""); on = 1; print; next }
             on && /^[ \t]/ { print; next }
             { on = 0 }' "$source_dir/debian/tests/control"
    } | tr ',' '\n' | sed -E 's/^[[:space:]]+|[[:space:]]+$//g' | grep -v -e '^$' -e '^@' |
        sort -u | paste -s -d, | sed 's/,/, /g'
)

# The podman image for this machine's architecture: systemd boots the testbed; apt-utils is the
# tool with which autopkgtest makes a repository of the package under test inside it. Made once,
# with its tree, by one run at a time; sets server to autopkgtest's arguments for it.
podman_server() {
    require_packages autopkgtest podman runc debootstrap
    local include=systemd,systemd-sysv,dbus,apt-utils
    local suite=bookworm
    local key
    key=$(echo "$suite minbase $include $depends $architecture" | sha256sum | cut -c1-16)
    local cache=/var/cache/qm-connectivity-watchdog/autopkgtest
    local tree=$cache/$suite-$key
    local image=localhost/qm-autopkgtest:$key
    mkdir -p "$cache"
    (
        flock 9
        if [ ! -d "$tree" ]; then
            rm -rf "$tree.new"
            echo "Making the testbed's Debian 12 tree $tree with debootstrap" >&2
            debian_debootstrap --variant=minbase --include="$include" "$suite" "$tree.new" \
                >"$cache/debootstrap.log" 2>&1 || {
                tail -20 "$cache/debootstrap.log" >&2
                fail "debootstrap failed"
            }
            local proxy=
            eval "$(apt-config shell proxy Acquire::http::Proxy)"
            chroot "$tree.new" apt-get satisfy --download-only --no-install-recommends -y -qq \
                -o Acquire::http::Proxy="${proxy:-DIRECT}" "$depends" >"$cache/download.log" 2>&1 || {
                tail -20 "$cache/download.log" >&2
                fail "downloading the testbed's local repository failed"
            }
            # The testbed's only apt source.
            local repository=/var/local/debian
            mkdir -p "$tree.new$repository"
            mv "$tree.new"/var/cache/apt/archives/*.deb "$tree.new$repository/"
            chroot "$tree.new" sh -c "cd $repository && apt-ftparchive packages . >Packages"
            echo "deb [trusted=yes] file:$repository ./" >"$tree.new/etc/apt/sources.list"
            rm -rf "$tree.new"/var/lib/apt/lists/*
            chroot "$tree.new" apt-get update -qq
            mv "$tree.new" "$tree"
        fi
        podman image exists "$image" ||
            tar -C "$tree" -c . | podman import --quiet --change 'CMD ["/sbin/init"]' - "$image" >/dev/null
    ) 9>"$cache/lock"
    # podman's own defaults do not fit every host, nor the unit:
    #   runc, as crun refuses a host that mounts cgroup v1 controllers beside the unified
    #   hierarchy;
    #   limits of open files and processes that a host without CAP_SYS_RESOURCE can grant, as
    #   podman's own are higher;
    #   CAP_SYS_ADMIN, without which systemd leaves out the namespaces of the unit's sandbox
    #   (ProtectSystem=, PrivateTmp=, ...) and runs the service unprotected;
    #   no network, as on a device whose broker is out of reach.
    server=(podman --init "$image" -- --runtime=runc --ulimit=nofile=1024:1024
        --ulimit=nproc=4096:4096 --cap-add=SYS_ADMIN --network=none)
}

# The armhf virtual machine; sets server to autopkgtest's arguments for it, setup to a command
# that reports, at each boot, what the testbed is, report to what each report must be (Debian's
# armhf kernel on a 32-bit ARM core, an armhf system, and every unit of its boot started), and
# around to what autopkgtest runs within:
#   a lock, as two runs of the qemu server that start at once choose the same port for its ssh
#   forwarding, and the second fails ("Could not set up host forwarding rule");
#   a mount namespace in which /etc/timezone is empty: the server copies the machine's time zone
#   into the guest at each boot with dpkg-reconfigure tzdata and gives that 30 s, which the
#   emulated core on a loaded machine can exceed ("VirtSubproc.Timeout: 30" in setup_config).
#   The guest keeps UTC.
# qemu's options: the kernel without LPAE claims the PCI host only below 4 GiB (highmem=off);
# the guest's clock follows the count of its instructions, and skips the time in which the guest
# waits (sleep=off), so that the restart test's five minutes pass in seconds; the server's
# network card, which the guest leaves unconfigured, without the boot ROM that only PC firmware
# uses. The server splits the options on blanks: the kernel's command line is one word.
qemu_arm_server() {
    require_packages autopkgtest qemu-system-arm qemu-utils
    local vm
    vm=$("$here/arm-vm-image.sh" "$depends")
    server=(qemu --boot=none --qemu-architecture=arm --dpkg-architecture=armhf
        --timeout-reboot=400 --qemu-options="-machine virt,highmem=off -cpu cortex-a7
        -kernel $vm/vmlinuz -initrd $vm/initrd.img -append root=/dev/vda
        -icount shift=auto,sleep=off -global virtio-net-pci.romfile=" "$vm/root.img")
    local report='$(uname -r -m) $(dpkg --print-architecture) $(systemctl is-system-running --wait)'
    setup=(--setup-commands="echo \"testbed: $report\"")
    report='testbed: [^ ]*-armmp armv7l armhf running'
    around=(flock /run/lock/qm-connectivity-watchdog-arm-vm unshare --mount -- sh -c
        '[ ! -e /etc/timezone ] || mount --bind /dev/null /etc/timezone; exec "$@"' sh)
}

setup=()
report=
around=()
case "$architecture" in
"$(dpkg --print-architecture)") podman_server ;;
armhf) qemu_arm_server ;;
*) fail "no testbed for $architecture packages" ;;
esac

output=$(mktemp -d)
trap 'rm -rf "$output"' EXIT
status=0
"${around[@]}" autopkgtest --output-dir="$output/out" --summary="$output/summary" \
    "${setup[@]}" "$deb" "$source_dir/" -- "${server[@]}" >"$output/log" 2>&1 || status=$?
reports=$(grep '^testbed: ' "$output/log" || true)
[ -z "$reports" ] || echo "$reports"
cat "$output/summary" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
    tail -30 "$output/log" >&2
    # What the failed tests wrote to standard error; a test that passes writes nothing there.
    for complaint in "$output"/out/*-stderr; do
        if [ -s "$complaint" ]; then
            echo "--- ${complaint##*/}:" >&2
            cat "$complaint" >&2
        fi
    done
    fail "autopkgtest exited with $status: a test failed or was skipped, or the testbed failed"
fi
if [ -n "$report" ] && { [ -z "$reports" ] || grep -vx "$report" <<<"$reports" >/dev/null; }; then
    fail "a boot of the testbed did not report '$report'"
fi
