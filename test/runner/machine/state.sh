#!/usr/bin/env bash
# The machine as the test command found it: records the state of what a check could leave behind
# on the machine, and compares the state after the run with it. That is binfmt_misc (mounted or
# not, and its entries), /etc/apt but for the packages' own files there, /dev/shm, the mounts and
# podman's containers; a check that registers an emulator, adds an apt source, leaves a shared
# memory file, a mount or a container fails the comparison, which names what it left. What only
# a check of this checkout makes (test/runner/leftovers.sh: its temporary directories and mounts
# below them, its containers, the containers' control groups under systemd and the processes of
# its run) fails it wherever it is, recorded before or not: a run that found it had not cleaned
# up.
# Usage: test/runner/machine/state.sh record FILE
#        test/runner/machine/state.sh compare BEFORE-FILE
# record takes the state that QM_MACHINE_BEFORE names, where it is set: the test command records
# it before it installs or makes anything. compare keeps what it found left in build/machine-left,
# and record leaves that out of the state it records: what one run left is never taken for how
# the next found the machine.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=../leftovers.sh
source "$here/../leftovers.sh"
left_file=$leftover_checkout/build/machine-left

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

# podman's storage, mounted on itself at its first use and kept, is podman's, as its lock memory.
mounts_state() {
    findmnt --raw --noheadings --output TARGET,FSTYPE,SOURCE |
        awk '$1 != "/var/lib/containers/storage/overlay"' | sort
}

containers_state() {
    if command -v podman >/dev/null; then
        podman ps --all --format 'podman {{.ID}} {{.Names}} {{.Image}} {{.Status}}'
    fi
}

record() {
    echo "## binfmt_misc"
    binfmt_state
    echo "## /etc/apt"
    apt_state
    echo "## /dev/shm"
    shm_state
    echo "## mounts"
    mounts_state
    echo "## containers"
    containers_state
}

# The STATE file without the lines of LEFT, a state file of what a run left.
without_left() {
    awk 'FNR == 1 { file++ } /^## / { section = $0; if (file == 2) print; next }
         file == 1 { left[section, $0] = 1; next }
         !((section, $0) in left)' "$2" "$1"
}

# The lines of SECTION in the state FILE.
section() {
    sed -n "/^## ${1//\//\\/}\$/,/^## /{/^## /d;p}" "$2"
}

compare() {
    local before=$1 left=() left_state=()
    after=$(mktemp)
    trap 'rm -f "$after"' EXIT
    record >"$after"
    # The lines of SECTION after that were not there before, each as one line of left_state.
    added() {
        comm -13 <(section "$1" "$before" | sort) <(section "$1" "$after" | sort)
    }

    local line path
    while read -r line; do
        left+=("binfmt_misc: $line")
        left_state+=("binfmt_misc" "$line")
    done < <(added binfmt_misc)
    while read -r line; do
        left+=("binfmt_misc: gone: $line")
    done < <(comm -23 <(section binfmt_misc "$before" | sort) <(section binfmt_misc "$after" | sort))

    # A file that a package the command installed brought is the package's.
    while read -r line; do
        path=${line%% *}
        dpkg-query --search "$path" >/dev/null 2>&1 && continue
        left+=("/etc/apt: added or changed: $line")
        left_state+=(/etc/apt "$line")
    done < <(added /etc/apt)
    while read -r path; do
        left+=("/etc/apt: removed: $path")
    done < <(comm -23 <(section /etc/apt "$before" | cut -d ' ' -f 1) \
        <(section /etc/apt "$after" | cut -d ' ' -f 1))

    while read -r path; do
        left+=("/dev/shm: $path")
        left_state+=(/dev/shm "$path")
    done < <(added /dev/shm | comm -23 - <(shm_in_use))

    while read -r line; do
        left+=("mount: $line")
        left_state+=(mounts "$line")
    done < <(added mounts)

    while read -r line; do
        grep -q "^$(cut -d ' ' -f 1,2 <<<"$line") " <(section containers "$before") && continue
        left+=("container: $line")
        left_state+=(containers "$line")
    done < <(section containers "$after")

    # Of this checkout's checks alone, wherever they are.
    while read -r line; do left+=("temporary directory of a check: $line"); done < <(leftover_temporaries)
    while read -r line; do left+=("mount below it: $line"); done < <(leftover_mounts)
    while read -r line; do left+=("container of a check: $line"); done < <(leftover_containers)
    while read -r line; do left+=("control group of a container: $line"); done < <(leftover_cgroups)
    if [ -z "${QM_TEST_TREE:-}" ]; then
        left+=("the run's processes unknown: QM_TEST_TREE is unset (ctest --preset all sets it)")
    else
        while read -r line; do left+=("process: $line"); done < <(leftover_processes)
    fi

    mkdir -p "${left_file%/*}"
    local i current=
    for ((i = 0; i < ${#left_state[@]}; i += 2)); do
        [ "${left_state[i]}" = "$current" ] || echo "## ${left_state[i]}"
        current=${left_state[i]}
        echo "${left_state[i + 1]}"
    done >"$left_file"

    if [ ${#left[@]} -gt 0 ]; then
        echo "The run left the machine otherwise than it found it:"
        printf '  %s\n' "${left[@]}"
        return 1
    fi
    echo "The machine is as it was before the first check:" \
        "$(section binfmt_misc "$after" | head -n 1)," \
        "$(section /etc/apt "$after" | wc -l) entries in /etc/apt," \
        "$(section /dev/shm "$after" | wc -l) in /dev/shm," \
        "$(section mounts "$after" | wc -l) mounts," \
        "no container, control group, temporary directory or process of the run left"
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
    if [ -s "$left_file" ]; then
        echo "left out of it: what the last run left, kept in $left_file"
        without_left "$2" "$left_file" >"$2.new"
        mv "$2.new" "$2"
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
