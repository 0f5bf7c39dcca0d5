#!/usr/bin/env bash
# Proves the package under a real systemd: boots a Debian 12 tree with systemd as PID 1 of its
# own PID, mount, UTS, network and cgroup namespaces (systemd-nspawn, which enters the tree with
# pivot_root, sets container= and mounts /proc/sys read-only), and in it installs, upgrades,
# removes and purges the package (see inside.sh for the checks). Each scenario boots a fresh
# copy of the tree: its changes go to a tmpfs over it and are gone when it powers off.
# Usage: under-systemd.sh PACKAGES-DIR
#   PACKAGES-DIR holds new/, newer/ and short-bound/ (built with a restart bound of seconds) with
#   one .deb each of this build's architecture, and maybe cpack/ (the last CPack-made package).
# The trees are made by debootstrap from the Debian archive that apt uses, and kept under
# /var/cache/qm-connectivity-watchdog for later runs; inside, there is no network.
set -euo pipefail
source "$(dirname "$0")/../../scripts/debian-archive.sh"
packages=$(realpath "$1")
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

# Sets tree to the Debian 12 tree of this machine's architecture with the packages INCLUDE, made
# once under a name from what it holds. Runs that need the same tree at once make it once.
make_tree() {
    local include=$1 architecture
    architecture=$(dpkg --print-architecture)
    local key
    key=$(echo "$suite minbase $include $hostname $architecture" | sha256sum | cut -c1-16)
    tree=$cache/debian12-$key
    mkdir -p "$cache"
    local lock
    exec {lock}>"$tree.lock"
    flock "$lock"
    if [ ! -d "$tree" ]; then
        local log=$cache/debootstrap-$key.log
        rm -rf "$tree.new"
        echo "Making the Debian 12 tree $tree ($architecture) with debootstrap" >&2
        debian_debootstrap --variant=minbase --include="$include" "$suite" "$tree.new" \
            >"$log" 2>&1 || {
            tail -20 "$log" >&2
            exit 1
        }
        echo "$hostname" >"$tree.new/etc/hostname"
        printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$hostname" >"$tree.new/etc/hosts"
        mv "$tree.new" "$tree"
    fi
    exec {lock}>&-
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

# The namespaces the container must have of its own, and the seconds its boot may take.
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
            --bind-ro="$dep8:/dep8" --boot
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
    if ! inside /checks/inside.sh "$scenario"; then
        echo "--- journal of the container:" >&2
        inside journalctl --no-pager -o short-monotonic | tail -60 >&2 || true
        fail "scenario $scenario failed"
    fi
    stop_container
}

# Everything the checks inside use, with systemd itself.
make_tree systemd,systemd-sysv,dbus,sudo,libfaketime
run_scenario upgrade-remove-purge
run_scenario group-exists
run_scenario restart-script-hangs
if [ -d "$packages/cpack" ]; then
    run_scenario upgrade-from-cpack
fi
echo "under systemd: all scenarios passed" >&2
