#!/usr/bin/env bash
# Proves the armhf package under a real systemd, as on a device: boots an armhf Debian 12 tree,
# whose systemd and every other program run under Debian's emulator for 32-bit ARM
# (qemu-user-static) through binfmt_misc, with systemd as PID 1 of its own PID, mount, UTS,
# network, cgroup and user namespaces (systemd-nspawn, which enters the tree with pivot_root, sets
# container= and mounts /proc/sys read-only), and in it installs, runs, stops, removes and purges
# the package (see inside.sh, scenario armhf, for the checks). The scenario boots a fresh copy of
# the tree: its changes go to a tmpfs over it and are gone when it powers off. This machine's own
# packages have their scenarios in scenario.sh.
# Usage: under-systemd.sh PACKAGES-DIR ENDPOINT
#   PACKAGES-DIR holds armhf/ with the armhf package and armv7/ with a static program that only
#   an ARMv7 core runs. ENDPOINT is the name it was built for.
# The tree is made by debootstrap from the Debian archive that apt uses, and kept under
# /var/cache/qm-connectivity-watchdog for later runs; inside, there is no network.
set -euo pipefail
source "$(dirname "$0")/../../scripts/debian-archive.sh"
packages=$(realpath "$1")
endpoint=$2
here=$(dirname "$(realpath "$0")")
# The package's own tests, whose helpers the checks inside share.
dep8=$(realpath "$here/../../debian/tests")

[ "$(id -u)" -eq 0 ] || {
    echo "under-systemd.sh: must run as root, to boot a container" >&2
    exit 1
}

suite=bookworm
# The container's host name, which sudo must resolve so as not to complain.
hostname=qm-package-test
cache=/var/cache/qm-connectivity-watchdog

# Sets tree to the Debian 12 tree of ARCHITECTURE with the packages INCLUDE, made once under a
# name from what it holds. One of another architecture is unpacked and then set up under the
# emulator (debootstrap's second stage). Runs that need the same tree at once make it once.
make_tree() {
    local architecture=$1 include=$2
    local key
    key=$(echo "$suite minbase $include $hostname $architecture" | sha256sum | cut -c1-16)
    tree=$cache/debian12-$key
    mkdir -p "$cache"
    local lock
    exec {lock}>"$tree.lock"
    flock "$lock"
    if [ ! -d "$tree" ]; then
        local log=$cache/debootstrap-$key.log
        local foreign=()
        [ "$architecture" = "$(dpkg --print-architecture)" ] || foreign=(--arch="$architecture" --foreign)
        rm -rf "$tree.new"
        echo "Making the Debian 12 tree $tree ($architecture) with debootstrap" >&2
        {
            debian_debootstrap --variant=minbase "${foreign[@]}" --include="$include" "$suite" \
                "$tree.new" &&
                if [ ${#foreign[@]} -gt 0 ]; then
                    chroot "$tree.new" /debootstrap/debootstrap --second-stage
                fi
        } >"$log" 2>&1 || {
            tail -20 "$log" >&2
            exit 1
        }
        echo "$hostname" >"$tree.new/etc/hostname"
        printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$hostname" >"$tree.new/etc/hosts"
        mv "$tree.new" "$tree"
    fi
    exec {lock}>&-
}

# Has the kernel run 32-bit ARM programs with Debian's emulator, as qemu-user-static registers
# it: binfmt_misc is mounted at boot on most machines, not on all, and the package registers the
# emulator only where it is.
enable_arm_emulator() {
    mountpoint -q /proc/sys/fs/binfmt_misc ||
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    [ -e /proc/sys/fs/binfmt_misc/qemu-arm ] || update-binfmts --enable qemu-arm
}

# The machine's registration of the emulator with the credentials flag (C) added, in the form
# that binfmt_misc's register file takes. With it, a setuid program such as sudo runs as its
# owner; without it, sudo fails with "effective uid is not 0".
arm_registration_with_credentials() {
    local -A field=()
    local name value
    while read -r name value; do
        field[$name]=$value
    done </proc/sys/fs/binfmt_misc/qemu-arm
    printf ':qemu-arm:M:%s:%s:%s:%s:%sC\n' "${field[offset]}" \
        "$(sed 's/../\\x&/g' <<<"${field[magic]}")" "$(sed 's/../\\x&/g' <<<"${field[mask]}")" \
        "${field[interpreter]}" "${field[flags:]}"
}

# The containers' console output, shown when one fails.
logs=$(mktemp -d)
container_pid=
container_leader=
container_cgroups=()

# Without a unit of its own (--keep-unit: no systemd on the machine to give it one), systemd-nspawn
# puts the container into the cgroup "payload" below its own. Containers started from one cgroup,
# as by two of these tests at once, would share it: each systemd would see the other's processes
# in its units, and fail to kill a unit's cgroup ("Input/output error") when it stops one. So
# each container starts from a new cgroup of its own, in each hierarchy that systemd-nspawn uses:
# the unified one, and systemd's named one where the machine mounts that beside it.
make_container_cgroups() {
    local controllers path mount
    while IFS=: read -r _ controllers path; do
        case "$controllers" in
        '') mount=$(findmnt --noheadings --types cgroup2 --output TARGET | head -n 1) ;;
        name=systemd)
            mount=$(findmnt --noheadings --types cgroup --output TARGET,OPTIONS |
                awk '$2 ~ /(^|,)name=systemd(,|$)/ { print $1; exit }')
            ;;
        *) continue ;;
        esac
        container_cgroups+=("$mount${path%/}/$hostname-$$")
    done </proc/self/cgroup
    mkdir "${container_cgroups[@]}"
}

# Once the container has ended, its cgroups are empty.
remove_container_cgroups() {
    [ ${#container_cgroups[@]} -gt 0 ] || return 0
    find "${container_cgroups[@]}" -depth -type d -exec rmdir {} + || true
    container_cgroups=()
}

# Powers the container off, and failing that ends it; on every path out of the script.
stop_container() {
    [ -n "$container_pid" ] || return 0
    if kill -0 "$container_pid" 2>/dev/null; then
        [ -z "$container_leader" ] ||
            nsenter -t "$container_leader" -a systemctl poweroff >/dev/null 2>&1 || true
        # systemd-nspawn takes SIGTERM as a request to power off.
        timeout 30 tail --pid="$container_pid" -f /dev/null ||
            kill -TERM "$container_pid" 2>/dev/null || true
        timeout 30 tail --pid="$container_pid" -f /dev/null ||
            kill -KILL "$container_pid" 2>/dev/null || true
    fi
    wait "$container_pid" 2>/dev/null || true
    container_pid=
    container_leader=
    remove_container_cgroups
}
trap 'stop_container; rm -rf "$logs"' EXIT

fail() {
    echo "under-systemd.sh: $*" >&2
    exit 1
}

# How systemd-nspawn starts the system of the tree, the namespaces it must have of its own, and
# the seconds its boot may take; the armhf tree has its own.
start=(--boot)
namespaces=(pid mnt uts net cgroup)
boot_seconds=60

# Boots a fresh copy of the tree and waits until systemd has finished starting it.
boot() {
    local log=$1
    make_container_cgroups
    (
        local cgroup
        for cgroup in "${container_cgroups[@]}"; do
            echo "$BASHPID" >"$cgroup/cgroup.procs"
        done
        exec systemd-nspawn --quiet --directory="$tree" --volatile=overlay --register=no \
            --keep-unit --private-network --machine="$hostname" \
            --bind-ro="$packages:/packages" --bind-ro="$here:/checks" \
            --bind-ro="$dep8:/dep8" "${start[@]}"
    ) >"$log" 2>&1 </dev/null &
    container_pid=$!
    # systemd-nspawn's child becomes the container's PID 1 once it runs systemd.
    local deadline=$((SECONDS + boot_seconds))
    while :; do
        container_leader=$(ps --ppid "$container_pid" -o pid= | tr -d ' ' || true)
        [ -n "$container_leader" ] && [ "$(cat "/proc/$container_leader/comm" 2>/dev/null)" = systemd ] &&
            break
        kill -0 "$container_pid" 2>/dev/null || fail "the container ended while booting: $(tail -5 "$log")"
        [ "$SECONDS" -lt "$deadline" ] || fail "systemd did not start in the container"
        sleep 0.1
    done
    # Until its manager answers, systemctl cannot ask it; a degraded system is booted too.
    local state
    until state=$(inside systemctl is-system-running --wait 2>/dev/null) ||
        [[ $state =~ ^(running|degraded)$ ]]; do
        [ "$SECONDS" -lt "$deadline" ] || fail "the container did not finish booting: ${state:-no answer}"
        sleep 0.1
    done
}

inside() {
    (cd / && nsenter --target "$container_leader" --all "$@")
}

# What the tests ask of the container, checked rather than trusted.
check_isolation() {
    local namespace
    for namespace in "${namespaces[@]}"; do
        [ "$(readlink "/proc/$container_leader/ns/$namespace")" != "$(readlink "/proc/self/ns/$namespace")" ] ||
            fail "the container shares the $namespace namespace with the host"
    done
    tr '\0' '\n' <"/proc/$container_leader/environ" | grep -q '^container=.' ||
        fail "systemd in the container has no container= in its environment"
    awk '$5 == "/proc/sys" { split($6, options, ","); if (options[1] == "ro") found = 1 }
         END { exit !found }' "/proc/$container_leader/mountinfo" ||
        fail "/proc/sys is writable in the container"
}

run_scenario() {
    local scenario=$1
    echo "--- under systemd: $scenario" >&2
    boot "$logs/$scenario.log"
    check_isolation
    if ! inside /checks/inside.sh "$scenario" "$endpoint"; then
        echo "--- journal of the container:" >&2
        inside journalctl --no-pager -o short-monotonic | tail -60 >&2 || true
        fail "scenario $scenario failed"
    fi
    stop_container
}

if [ -d "$packages/armhf" ]; then
    enable_arm_emulator
    make_tree armhf systemd,systemd-sysv,dbus,sudo
    # The emulator's registration with credentials stays inside the container: since Linux 6.7
    # a user namespace that mounts binfmt_misc has registrations of its own. So the container
    # gets a user namespace (its root is the machine's root, identity), and emulated-init.sh, run
    # under the machine's registration, makes the container's before it becomes systemd, which
    # with --boot would start first. The emulator itself is the machine's. Without --boot,
    # SIGTERM makes systemd-nspawn end the container at once; --boot's SIGRTMIN+3 would reach
    # the emulated systemd as another signal (qemu-user shifts the real-time signals), one that
    # puts it into rescue mode.
    host_registration=$(cat /proc/sys/fs/binfmt_misc/qemu-arm)
    start=(--private-users=identity --bind-ro=/usr/bin/qemu-arm-static
        --bind-ro=/usr/libexec/qemu-binfmt /checks/emulated-init.sh
        "$(arm_registration_with_credentials)")
    namespaces+=(user)
    # Every program of the boot is emulated.
    boot_seconds=300
    run_scenario armhf
    [ "$(cat /proc/sys/fs/binfmt_misc/qemu-arm)" = "$host_registration" ] ||
        fail "the machine's registration of the emulator changed: $(cat /proc/sys/fs/binfmt_misc/qemu-arm)"
fi
echo "under systemd: all scenarios passed" >&2
