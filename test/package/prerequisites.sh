#!/usr/bin/env bash
# Makes sure of what the package checks need of the machine before the first of them, and says in
# one line what is missing and what to do rather than failing in the middle of a check: root,
# namespaces for containers, user namespaces for other users, a cgroup2 hierarchy, the overlay
# file system, /dev/fuse and free space; with armhf, a binfmt_misc of a user namespace's own,
# which Linux 6.7 brought: on an older kernel the armhf checks that need it skip (status 77).
# Installs the Debian packages that the checks' tools come in.
# Usage: test/package/prerequisites.sh [armhf]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/packages.sh

missing=()
if [ "$(id -u)" -ne 0 ]; then
    missing+=("root (run it as root)")
elif [ "${1:-}" = armhf ]; then
    # The armhf trees' maintainer scripts run through an emulator registered in a binfmt_misc of
    # their user namespace's own (scripts/emulated-namespace.sh), which Linux 6.7 brought. Debian
    # 12's own kernel is 6.1.
    release=$(uname -r)
    if [ "$(printf '%s\n' 6.7 "${release%%[!0-9.]*}" | sort -V | head -n 1)" != 6.7 ]; then
        echo "the armhf checks need Linux 6.7 or later, for a binfmt_misc of a user namespace's own; this machine runs Linux $release"
        exit 77
    fi
    unshare --user --map-root-user --mount --pid --fork --mount-proc \
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
        missing+=("a binfmt_misc of a user namespace's own, for the armhf trees (Linux 6.7 or later)")
else
    # Each container: its own PID, mount, UTS, network, IPC and cgroup namespaces.
    unshare --pid --fork --mount --uts --net --ipc --cgroup true 2>/dev/null ||
        missing+=("namespaces for containers (a kernel with CONFIG_NAMESPACES and its parts)")
    # reprotest varies the host name as another user in a user namespace of its own.
    runuser -u nobody -- unshare --user --map-root-user --uts true 2>/dev/null ||
        missing+=("user namespaces for other users (sysctl kernel.unprivileged_userns_clone=1 user.max_user_namespaces=10000)")
    findmnt --types cgroup2 >/dev/null ||
        missing+=("a cgroup2 hierarchy for systemd in a container (mount -t cgroup2 none /sys/fs/cgroup)")
    grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
        missing+=("the overlay file system, for containers over a tree (modprobe overlay)")
    [ -c /dev/fuse ] || missing+=("/dev/fuse, for disorderfs (modprobe fuse)")
    # The checks' builds and evidence; the trees; podman's images; reprotest's builds (one of
    # them a toolchain) and piuparts' copies of a tree.
    for place in "$PWD/build:2" /var/cache:2 /var/lib:2 "${TMPDIR:-/tmp}:4"; do
        need=${place##*:}
        place=${place%:*}
        mkdir -p "$place"
        gib=$(df --output=avail --block-size=1G "$place" | tail -n 1 | tr -d ' ')
        [ "$gib" -ge "$need" ] || missing+=("${need} GiB free under $place (it has $gib; free some)")
    done
fi
if [ ${#missing[@]} -gt 0 ]; then
    IFS=';'
    echo "the package checks need what this machine lacks: ${missing[*]}" | sed 's/;/; /g' >&2
    exit 1
fi
if [ "${1:-}" = armhf ]; then
    echo "the machine gives a user namespace a binfmt_misc of its own, for the armhf trees"
    exit 0
fi

# reprotest builds the packages again under its variations, with disorderfs, faketime and the
# locales it switches to; diffoscope reports any difference. mmdebstrap makes the Debian trees.
require_packages dpkg-dev debhelper fakeroot lintian cmake g++ make git mmdebstrap \
    systemd-container procps util-linux piuparts reprotest diffoscope-minimal disorderfs faketime \
    locales-all
echo "the machine has what the package checks need"
