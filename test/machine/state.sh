#!/usr/bin/env bash
# The machine as the test command found it: records the state of what a check could leave behind
# on the machine, and compares the state after the run with it. That is binfmt_misc (mounted or
# not, and its entries), /etc/apt but for the packages' own files there, /dev/shm, podman's
# containers and systemd's machines, and the processes that a test of the run started
# (QM_TEST_TREE in their environment, which `ctest --preset all` sets): a check that registers an
# emulator, adds an apt source, leaves a shared memory file, a container or a virtual machine
# fails the comparison, which names what it left.
# Usage: test/machine/state.sh record FILE
#        test/machine/state.sh compare BEFORE-FILE
# record takes the state that QM_MACHINE_BEFORE names, where it is set: the test command records
# it before it installs or makes anything.
set -euo pipefail

binfmt_state() {
    local directory=/proc/sys/fs/binfmt_misc entry
    if ! mountpoint -q "$directory"; then
        echo "binfmt_misc not mounted"
        return
    fi
    echo "binfmt_misc mounted"
    for entry in "$directory"/*; do
        [ "${entry##*/}" = register ] || echo "${entry##*/}: $(tr '\n' ' ' <"$entry")"
    done
}

# A line for each file: its path, type, mode and, for a regular file, the hash of its content.
apt_state() {
    find /etc/apt -printf '%p %y %m\n' | sort | while read -r path type mode; do
        if [ "$type" = f ]; then
            echo "$path $type $mode $(sha256sum <"$path" | cut -d ' ' -f 1)"
        else
            echo "$path $type $mode"
        fi
    done
}

# podman's lock memory, libpod_lock, is made at its first use and kept for all its containers, as
# its storage is: podman's, installed by the command, not a run's leftover.
shm_state() {
    find /dev/shm -mindepth 1 ! -path /dev/shm/libpod_lock -printf '%p\n' | sort
}

# The files of /dev/shm that a process maps or holds open: in use by it, not left behind (a
# process of the run that holds one is left itself).
shm_in_use() {
    {
        cat /proc/[0-9]*/maps 2>/dev/null | grep -o ' /dev/shm/.*$' | sed 's/^ //; s/ (deleted)$//'
        find /proc/[0-9]*/fd -lname '/dev/shm/*' -printf '%l\n' 2>/dev/null
    } | sort -u
}

containers_state() {
    if command -v podman >/dev/null; then
        podman ps --all --format 'podman {{.ID}} {{.Names}} {{.Image}} {{.Status}}'
    fi
    if command -v machinectl >/dev/null; then
        # It fails where systemd does not run the machine, which then has no machines.
        { machinectl list --no-legend 2>/dev/null || true; } | awk '{ print "machine", $1, $2 }'
    fi
}

# The run's processes but this check's, those it runs in and their children (a left process has
# lost its parent): pid, start time and command.
processes_state() {
    [ -n "${QM_TEST_TREE:-}" ] || return 0
    local ours=" " pid=$$ environ
    while [ "$pid" -gt 1 ]; do
        ours+="$pid "
        pid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status")
    done
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        grep -qzxF "QM_TEST_TREE=$QM_TEST_TREE" "$environ" 2>/dev/null || continue
        [[ "$ours" != *" $pid "* ]] || continue
        [[ "$ours" != *" $(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) "* ]] || continue
        echo "$pid $(cut -d ' ' -f 22 "/proc/$pid/stat" 2>/dev/null) $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    done
}

record() {
    echo "## binfmt_misc"
    binfmt_state
    echo "## /etc/apt"
    apt_state
    echo "## /dev/shm"
    shm_state
    echo "## containers"
    containers_state
    echo "## processes"
    processes_state
}

# The lines of SECTION in the state FILE.
section() {
    sed -n "/^## ${1//\//\\/}\$/,/^## /{/^## /d;p}" "$2"
}

compare() {
    local before=$1 left=()
    after=$(mktemp)
    trap 'rm -f "$after"' EXIT
    record >"$after"
    [ -n "${QM_TEST_TREE:-}" ] ||
        left+=("the run's processes unknown: QM_TEST_TREE is unset (ctest --preset all sets it)")

    [ "$(section binfmt_misc "$before")" = "$(section binfmt_misc "$after")" ] ||
        left+=("binfmt_misc changed; before: $(section binfmt_misc "$before"); after: $(section binfmt_misc "$after")")

    # A file that a package the command installed brought is the package's.
    local line path
    while read -r line; do
        path=${line%% *}
        dpkg-query --search "$path" >/dev/null 2>&1 || left+=("/etc/apt: added or changed: $line")
    done < <(comm -13 <(section /etc/apt "$before") <(section /etc/apt "$after"))
    while read -r path; do
        left+=("/etc/apt: removed: $path")
    done < <(comm -23 <(section /etc/apt "$before" | cut -d ' ' -f 1) \
        <(section /etc/apt "$after" | cut -d ' ' -f 1))

    while read -r path; do
        left+=("/dev/shm: $path")
    done < <(comm -13 <(section /dev/shm "$before") <(section /dev/shm "$after") |
        comm -23 - <(shm_in_use))

    while read -r line; do
        grep -q "^$(cut -d ' ' -f 1,2 <<<"$line") " <(section containers "$before") ||
            left+=("container: $line")
    done < <(section containers "$after")

    while read -r line; do
        left+=("process: $line")
    done < <(comm -13 <(section processes "$before" | cut -d ' ' -f 1,2 | sort) \
        <(section processes "$after" | cut -d ' ' -f 1,2 | sort) | while read -r pid start; do
        grep "^$pid $start " <(section processes "$after")
    done)

    if [ ${#left[@]} -gt 0 ]; then
        echo "The run left the machine otherwise than it found it:"
        printf '  %s\n' "${left[@]}"
        return 1
    fi
    echo "The machine is as it was before the first check:" \
        "$(section binfmt_misc "$after" | head -n 1)," \
        "$(section /etc/apt "$after" | wc -l) entries in /etc/apt," \
        "$(section /dev/shm "$after" | wc -l) in /dev/shm," \
        "no container, virtual machine or process of the run left"
}

case "${1:-}" in
record)
    [ $# -eq 2 ] || exec "$0"
    if [ -n "${QM_MACHINE_BEFORE:-}" ]; then
        echo "the machine's state as the test command found it, recorded in $QM_MACHINE_BEFORE"
        cp "$QM_MACHINE_BEFORE" "$2"
    else
        record >"$2"
    fi
    ;;
compare)
    [ $# -eq 2 ] || exec "$0"
    compare "$2"
    ;;
*)
    sed -n '/^# Usage:/,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//; s/^       //' >&2
    exit 2
    ;;
esac
