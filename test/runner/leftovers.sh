# shellcheck shell=bash
# What a check of this checkout can leave on the machine when it is ended before its cleanup, by
# the names and labels that the checks give it, for test/runner/machine/state.sh, which reports
# it, and scripts/test.sh, which removes what an earlier run left:
#   the checks' temporary directories, /tmp/qm-check-<mark>-<check>.* (test/runner/check.sh),
#   where the tools make theirs: piuparts' and reprotest's copies, the qemu server's overlay;
#   mounts below them;
#   the podman containers labelled qm-connectivity-watchdog.checkout=<checkout>
#   (test/package/autopkgtest.sh);
#   the control groups of the containers under systemd, qm-scenario-<mark>-* (and the processes
#   in them), in the unified hierarchy and systemd's named one (test/package/scenario.sh);
#   the processes of the run, QM_TEST_TREE=<checkout>/build/test in their environment (the
#   preset `all`), and the watchdogs that the harness started with a shared clock;
#   libfaketime's files of that clock, /dev/shm/faketime_shm_<pid> and
#   /dev/shm/sem.faketime_sem_<pid>, named after the watchdog's process, which the harness
#   records as <build directory>/shared-clocks/<pid>, holding the process's start time, from its
#   start until it has removed them (test/harness/WatchdogProcess.cpp).
# <mark> is a hash of the checkout's path: another checkout's run is not this one's.
# Sourced; the checkout is the directory two above this file's.

leftover_checkout=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../..")
leftover_mark=$(sha256sum <<<"$leftover_checkout" | cut -c 1-12)

leftover_temporary_prefix() {
    echo "qm-check-$leftover_mark-"
}

leftover_cgroup_prefix() {
    echo "qm-scenario-$leftover_mark-"
}

leftover_container_label() {
    echo "qm-connectivity-watchdog.checkout=$leftover_checkout"
}

# The temporary directories of the checks but that of the check that asks (its TMPDIR).
leftover_temporaries() {
    find /tmp -mindepth 1 -maxdepth 1 -name "$(leftover_temporary_prefix)*" \
        ! -path "${TMPDIR:-/nowhere}" -printf '%p\n' | sort
}

leftover_mounts() {
    local temporary
    leftover_temporaries | while read -r temporary; do
        findmnt --raw --noheadings --output TARGET | awk -v below="$temporary/" 'index($0, below) == 1'
    done
}

leftover_containers() {
    ! command -v podman >/dev/null ||
        podman ps --all --filter "label=$(leftover_container_label)" \
            --format '{{.ID}} {{.Names}} {{.Status}}'
}

# The mount points of the cgroup hierarchies in which systemd-nspawn makes a container's groups.
cgroup_hierarchies() {
    findmnt --list --noheadings --types cgroup2 --output TARGET
    findmnt --list --noheadings --types cgroup --output TARGET,OPTIONS |
        awk '$2 ~ /(^|,)name=systemd(,|$)/ { print $1 }'
}

leftover_cgroups() {
    local hierarchy
    cgroup_hierarchies | while read -r hierarchy; do
        find "$hierarchy" -type d -name "$(leftover_cgroup_prefix)*" -prune -printf '%p\n'
    done | sort
}

# The records of the harness's watchdogs with a shared clock: the path of each.
shared_clock_records() {
    # A fresh clone has no build directory yet.
    [ -d "$leftover_checkout/build" ] || return 0
    find "$leftover_checkout/build" -mindepth 2 -maxdepth 3 -type f -path '*/shared-clocks/*' \
        -printf '%p\n' 2>/dev/null | sort
}

# The start time of the process PID, since boot in clock ticks; nothing if there is none.
process_start_time() {
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    read -ra fields <<<"${stat##*) }"
    echo "${fields[19]}"
}

# Whether the process that RECORD names is the one it recorded, running still or ended but not
# reaped.
recorded_process_runs() {
    [ "$(process_start_time "${1##*/}")" = "$(cat "$1")" ]
}

# libfaketime's files of the recorded watchdogs, but of those that another process has the id of
# now, whose files they may be.
leftover_shared_clocks() {
    local record pid file
    shared_clock_records | while read -r record; do
        pid=${record##*/}
        [ ! -e "/proc/$pid" ] || recorded_process_runs "$record" || continue
        for file in "/dev/shm/faketime_shm_$pid" "/dev/shm/sem.faketime_sem_$pid"; do
            [ ! -e "$file" ] || echo "$file"
        done
    done
}

# The processes of the run but the caller's, those it runs in and their children, and the
# recorded watchdogs that still run: pid, start time and command.
leftover_processes() {
    local ours=" " pid=$$ environ tree=$leftover_checkout/build/test
    while [ "$pid" -gt 1 ]; do
        ours+="$pid "
        pid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status")
    done
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        grep -qzxF "QM_TEST_TREE=$tree" "$environ" 2>/dev/null || continue
        [[ "$ours" != *" $pid "* ]] || continue
        [[ "$ours" != *" $(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) "* ]] || continue
        echo "$pid $(cut -d ' ' -f 22 "/proc/$pid/stat" 2>/dev/null) $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    done
    local record
    shared_clock_records | while read -r record; do
        pid=${record##*/}
        ! recorded_process_runs "$record" ||
            echo "$pid $(cat "$record") $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    done
}

# Removes the control groups CGROUP... and those below them, ending their processes first through
# cgroup.kill, which the unified hierarchy has (the processes of systemd's named one are the same),
# and waiting up to 10 s for them to end.
cgroups_remove() {
    local cgroup waited=0
    for cgroup in "$@"; do
        [ ! -e "$cgroup/cgroup.kill" ] || echo 1 >"$cgroup/cgroup.kill"
    done
    while find "$@" -name cgroup.procs -exec cat {} + 2>/dev/null | grep -q . &&
        [ "$waited" -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    find "$@" -depth -type d -exec rmdir {} + 2>/dev/null || true
}

# Removes what an earlier run left, saying what.
leftovers_remove() {
    local line
    while read -r line; do
        echo "removing an earlier run's container: $line"
        podman rm --force "${line%% *}" >/dev/null
    done < <(leftover_containers)
    local cgroups
    mapfile -t cgroups < <(leftover_cgroups)
    if [ ${#cgroups[@]} -gt 0 ]; then
        printf "removing an earlier run's control group: %s\n" "${cgroups[@]}"
        cgroups_remove "${cgroups[@]}"
    fi
    while read -r line; do
        echo "ending an earlier run's process: $line"
        kill -KILL "${line%% *}" 2>/dev/null || true
    done < <(leftover_processes)
    while read -r line; do
        echo "removing an earlier run's shared clock: $line"
        rm -f "$line"
    done < <(leftover_shared_clocks)
    shared_clock_records | xargs --no-run-if-empty rm -f
    while read -r line; do
        echo "unmounting what an earlier run left mounted: $line"
        umount --recursive --lazy "$line" || true
    done < <(leftover_mounts | sort -r)
    while read -r line; do
        echo "removing an earlier run's temporary directory: $line"
        rm -rf --one-file-system "$line"
    done < <(leftover_temporaries)
}
