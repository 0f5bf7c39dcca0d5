#!/usr/bin/env bash
# Builds the Debian packages the documented way and checks them, one named check at a time: the
# build refuses endpoints that cannot be the cloud's, lintian and the package's own checks pass,
# autopkgtest passes the package's as-installed tests (debian/tests) in a container it boots,
# both packages come out the same byte for byte when built again under reprotest's variations,
# piuparts finds the system as it was after install and purge and after the upgrade from the
# last CPack-made package, and under a real systemd the package upgrades (from a newer build of
# itself and from the last CPack-made package), and copes with a restart script that hangs. The
# armhf lane has autopkgtest pass the armhf package's as-installed tests in an armhf Debian 12
# virtual machine (Debian's armhf kernel on an emulated Cortex-A7) that it boots.
# Every check runs, whatever failed before it; a summary gives each one's result and time, and
# the exit status is 1 if any failed. A check that fails says where its evidence is, how to read
# it and how to run it again alone. Either lane leaves the machine's binfmt_misc as it found it,
# and its last check says so: armhf programs run only inside virtual machines and namespaces of
# their own.
# Usage: scripts/test-package.sh [armhf] [--only NAME]...
#        scripts/test-package.sh [armhf] --list
#        scripts/test-package.sh --clean
#   armhf        the armhf lane instead of this machine's; its work goes to build/package-armhf,
#                so that both lanes can run at once
#   --only NAME  that check alone (repeatable), after the builds it needs, made anew
#   --list       the lane's checks, in the order they run, with what each needs
#   --clean      removes the Debian trees and images that the checks keep
# Run as root on Debian 12: it installs what it needs and boots containers and virtual machines.
# Each check works in build/package/<check>/ and keeps there what its tools wrote; the Debian
# trees and images are kept under /var/cache/qm-connectivity-watchdog/trees
# (scripts/debian-tree.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

# The checks, in the order they run: a name, its lane (* for every lane, and every run), the
# checks it needs (a check whose need failed is skipped), the file or journal of its evidence to
# read first, and what it shows. run_<name with _ for -> makes it, given its directory.
checks=(
    "endpoint-refusal|native||output.log|the build refuses endpoints that name the machine itself"
    "build-new|native||build.log|the package for this machine, and the source package"
    "lintian-source|native|build-new|output.log|no lintian error in the source package"
    "package-native|native|build-new|output.log|this machine's package: lintian, files, modes, fields"
    "autopkgtest|native|build-new|autopkgtest.log|the DEP-8 tests (debian/tests) in autopkgtest's podman testbed"
    "build-newer|native||build.log|the same one patch release later, to upgrade to"
    "build-short-bound|native||build.log|the same with a restart bound of 10 seconds"
    "build-armhf|native||build.log|the device's package, with the static ARMv6 program"
    "package-armhf|native|build-armhf|output.log|the device's package: lintian, files, modes, fields"
    "reproducible-native|native|build-new|reprotest.log|built again under reprotest's variations, the same"
    "reproducible-native-as-nobody|native|build-new|reprotest.log|built again by another user, the same"
    "reproducible-armhf|native|build-armhf|reprotest.log|the device's package built again, the same"
    "reproducible-armhf-own-toolchain|native|build-armhf|reprotest.log|the same with a toolchain made in its own tree"
    "build-cpack|native||build.log|the last CPack-made package (0.1.0), as its commit built it"
    "piuparts|native|build-new build-cpack|piuparts.log|install, upgrade from 0.1.0 and purge leave the system as it was"
    "scenario-upgrade-remove-purge|native|build-new build-newer|journal|under systemd: upgrade restarts, removal, sudo after purge"
    "scenario-group-exists|native|build-new|journal|under systemd: install where the group exists already"
    "scenario-restart-script-hangs|native|build-short-bound|journal|under systemd: sudo ends a restart script that hangs"
    "scenario-upgrade-from-cpack|native|build-new build-cpack|journal|under systemd: the upgrade from 0.1.0 restarts the service"
    "autopkgtest-armhf|armhf|build-armhf|autopkgtest.log|the DEP-8 tests in an armhf virtual machine, Debian's armhf kernel"
    "binfmt-as-found|*||output.log|the machine's binfmt_misc as it was before the first check"
)

usage() {
    sed -n '/^# Usage:/,/^# Run as root/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
}

lane=native
only=()
action=run
while [ $# -gt 0 ]; do
    case "$1" in
    armhf) lane=armhf ;;
    --only)
        [ $# -ge 2 ] || usage
        only+=("$2")
        shift
        ;;
    --list) action=list ;;
    --clean) action=clean ;;
    *) usage ;;
    esac
    shift
done

declare -A check_lane check_needs check_evidence check_about
check_names=()
for check in "${checks[@]}"; do
    IFS='|' read -r name lane_of needs evidence about <<<"$check"
    check_names+=("$name")
    check_lane[$name]=$lane_of
    check_needs[$name]=$needs
    check_evidence[$name]=$evidence
    check_about[$name]=$about
done

# The checks to run, in the table's order: those asked for, or the lane's, and what they need.
declare -A wanted=()
want() {
    local name=$1 need
    [ -n "${check_lane[$name]:-}" ] || {
        echo "No check $name; scripts/test-package.sh --list names them" >&2
        exit 2
    }
    wanted[$name]=1
    for need in ${check_needs[$name]}; do want "$need"; done
}
for name in "${check_names[@]}"; do
    [ "${check_lane[$name]}" != "*" ] || want "$name"
done
if [ ${#only[@]} -gt 0 ]; then
    for name in "${only[@]}"; do want "$name"; done
else
    for name in "${check_names[@]}"; do
        [ "${check_lane[$name]}" != "$lane" ] || want "$name"
    done
fi
selected=()
for name in "${check_names[@]}"; do
    [ -z "${wanted[$name]:-}" ] || selected+=("$name")
done

case "$action" in
list)
    for name in "${selected[@]}"; do
        printf '%-34s %s%s\n' "$name" "${check_about[$name]}" \
            "${check_needs[$name]:+ (needs ${check_needs[$name]// /, })}"
    done
    exit 0
    ;;
clean)
    source scripts/debian-tree.sh
    debian_trees_remove
    echo "Removed the Debian trees and images of the package checks"
    exit 0
    ;;
esac

if [ "$lane" = armhf ]; then
    work=$PWD/build/package-armhf
    again=("$PWD/scripts/test-package.sh" armhf)
else
    work=$PWD/build/package
    again=("$PWD/scripts/test-package.sh")
fi

# The machine's binfmt_misc: whether it is mounted, and its entries.
host_binfmt_state() {
    local directory=/proc/sys/fs/binfmt_misc entry
    if ! mountpoint -q "$directory"; then
        echo "binfmt_misc not mounted"
        return
    fi
    echo "binfmt_misc mounted"
    for entry in "$directory"/*; do
        [ "${entry##*/}" = register ] || printf '%s:\n%s\n' "${entry##*/}" "$(cat "$entry")"
    done
}

# Taken before anything is installed: a package that registers an emulator on installing (as
# qemu-user-static and binfmt-support do) is caught too.
binfmt_before=$(host_binfmt_state)

# What the checks need of the machine, said in one line before the first check rather than as a
# failure in the middle of one.
check_machine() {
    local missing=()
    if [ "$(id -u)" -ne 0 ]; then
        missing+=("root (run it as root)")
    else
        # Each container: its own PID, mount, UTS, network, IPC and cgroup namespaces.
        unshare --pid --fork --mount --uts --net --ipc --cgroup true 2>/dev/null ||
            missing+=("namespaces for containers (a kernel with CONFIG_NAMESPACES and its parts)")
        # reprotest varies the host name as another user in a user namespace of its own.
        runuser -u nobody -- unshare --user --map-root-user --uts true 2>/dev/null ||
            missing+=("user namespaces for other users (sysctl kernel.unprivileged_userns_clone=1 user.max_user_namespaces=10000)")
        # The armhf trees' maintainer scripts run through an emulator registered in a binfmt_misc
        # of their user namespace's own (scripts/emulated-namespace.sh), which Linux 6.7 brought.
        [ "$lane" != armhf ] ||
            unshare --user --map-root-user --mount --pid --fork --mount-proc \
                mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
            missing+=("a binfmt_misc of a user namespace's own, for the armhf trees (Linux 6.7 or later)")
    fi
    findmnt --types cgroup2 >/dev/null ||
        missing+=("a cgroup2 hierarchy for systemd in a container (mount -t cgroup2 none /sys/fs/cgroup)")
    grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
        missing+=("the overlay file system, for containers over a tree (modprobe overlay)")
    [ -c /dev/fuse ] || missing+=("/dev/fuse, for disorderfs (modprobe fuse)")
    # The lane's builds and evidence; the trees; podman's images; reprotest's builds (one of them
    # a toolchain) and piuparts' copies of a tree.
    local place gib need
    for place in "$PWD/build:2" /var/cache:2 /var/lib:2 "${TMPDIR:-/tmp}:4"; do
        need=${place##*:}
        place=${place%:*}
        mkdir -p "$place"
        gib=$(df --output=avail --block-size=1G "$place" | tail -n 1 | tr -d ' ')
        [ "$gib" -ge "$need" ] || missing+=("${need} GiB free under $place (it has $gib; free some)")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local IFS=';'
    echo "test-package: this machine lacks ${missing[*]}" | sed 's/;/; /g' >&2
    exit 1
}
check_machine

# reprotest builds the packages again under its variations, with disorderfs, faketime and the
# locales it switches to; diffoscope reports any difference. mmdebstrap makes the Debian trees.
require_packages dpkg-dev debhelper fakeroot lintian cmake g++ make git mmdebstrap \
    systemd-container procps util-linux piuparts reprotest diffoscope-minimal disorderfs faketime \
    locales-all

# Any name the checks can find in the package's description: nothing answers for it inside the
# containers, so the watchdog's probes fail there.
endpoint=broker.example.com
# The last package that CPack made, before debian/ took over.
cpack_commit=2d45758

# A copy of the working tree, as dpkg-buildpackage builds in place and writes to the parent.
copy_source() {
    local destination=$1
    mkdir -p "$destination"
    git ls-files -z --cached --others --exclude-standard |
        tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$destination"
}

# Builds in DIRECTORY/source, with dpkg-buildpackage's further options; the packages land in
# DIRECTORY, the log in DIRECTORY/build.log.
build_package() {
    local directory=$1
    shift
    (cd "$directory/source" &&
        QM_ENDPOINT_HOST=$endpoint dpkg-buildpackage --no-sign -j2 "$@") \
        >"$directory/build.log" 2>&1 || {
        tail -30 "$directory/build.log" >&2
        echo "dpkg-buildpackage failed in $directory" >&2
        return 1
    }
}

# The package that the build BUILD made, if it made one.
package() {
    local deb
    for deb in "$work/$1"/qm-connectivity-watchdog_*.deb; do
        [ -f "$deb" ] && echo "$deb"
    done
}

# The device toolchain, built once: it stays under build/device-toolchain.
device_toolchain() {
    echo "${QM_DEVICE_TOOLCHAIN:-$(scripts/device-toolchain.sh armv6 | tail -n 1)}"
}

# A check ends with this status, its reason the last line it wrote, to be skipped.
skip_status=77

run_endpoint_refusal() {
    copy_source "$1/source"
    test/package/endpoint-refusal.sh "$1/source"
}

run_build_new() {
    copy_source "$1/source"
    build_package "$1" --build=full
}

run_lintian_source() {
    lintian --allow-root --fail-on error "$work"/build-new/qm-connectivity-watchdog_*.dsc
}

run_package_native() {
    test/package/check-package.sh "$(package build-new)" "$endpoint"
}

run_autopkgtest() {
    test/package/autopkgtest.sh "$(package build-new)" "$work/build-new/source" "$1"
}

run_build_newer() {
    copy_source "$1/source"
    local version newer_version
    version=$(dpkg-parsechangelog -l debian/changelog -S Version)
    newer_version=${version%.*}.$((${version##*.} + 1))
    {
        printf 'qm-connectivity-watchdog (%s) bookworm; urgency=medium\n\n' "$newer_version"
        printf '  * A newer build, for the upgrade test.\n\n'
        printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l debian/changelog -S Maintainer)" "$(date -R)"
        cat debian/changelog
    } >"$1/source/debian/changelog"
    build_package "$1" --build=binary
}

# The bound is a fact of the build like the script's path, not a setting of the package, so this
# copy of the source sets it; ten seconds leave time to stop the service while a script hangs.
run_build_short_bound() {
    copy_source "$1/source"
    local short_bound='set(QM_RESTART_TIMEOUT_SECONDS 10)'
    sed -i "s/^set(QM_RESTART_TIMEOUT_SECONDS [0-9]*)\$/$short_bound/" "$1/source/CMakeLists.txt"
    grep -qxF "$short_bound" "$1/source/CMakeLists.txt" || {
        echo "no QM_RESTART_TIMEOUT_SECONDS in CMakeLists.txt to shorten" >&2
        return 1
    }
    build_package "$1" --build=binary
}

run_build_armhf() {
    QM_DEVICE_TOOLCHAIN=$(device_toolchain)
    export QM_DEVICE_TOOLCHAIN
    copy_source "$1/source"
    build_package "$1" --build=binary --host-arch armhf
}

run_package_armhf() {
    test/package/check-package.sh "$(package build-armhf)" "$endpoint"
}

# The packages of BUILD once more under reprotest's variations, as the case CASE of
# reproducible.sh; the armhf cases may make the toolchain in their own tree, from the source
# packages fetched for the toolchain, where they are.
reproducible() {
    local directory=$1 case=$2 build=$3
    copy_source "$directory/source"
    if [ -d build/device-toolchain/sources ]; then
        mkdir -p "$directory/source/build/device-toolchain"
        cp -al build/device-toolchain/sources "$directory/source/build/device-toolchain/"
    fi
    QM_ENDPOINT_HOST=$endpoint QM_DEVICE_TOOLCHAIN=$(device_toolchain) \
        test/package/reproducible.sh "$case" "$directory/source" "$directory" "$work/$build"
}
run_reproducible_native() { reproducible "$1" native build-new; }
run_reproducible_native_as_nobody() { reproducible "$1" native-as-nobody build-new; }
run_reproducible_armhf() { reproducible "$1" armhf build-armhf; }
run_reproducible_armhf_own_toolchain() { reproducible "$1" armhf-own-toolchain build-armhf; }

# A clone without that history (a shallow one) cannot make it: the upgrades from it are then
# left out, and said so.
run_build_cpack() {
    git cat-file -e "$cpack_commit^{commit}" 2>/dev/null || {
        echo "commit $cpack_commit is not in this clone (git fetch --unshallow brings it)"
        return "$skip_status"
    }
    mkdir -p "$1/source"
    git archive "$cpack_commit" | tar -x -C "$1/source"
    (cd "$1/source" && cmake --workflow --preset package-native) >"$1/build.log" 2>&1 || {
        tail -30 "$1/build.log" >&2
        return 1
    }
    mv "$1"/source/build/package-native/qm-connectivity-watchdog_*.deb "$1/"
}

# The upgrade under piuparts is from the CPack-made package, where there is one.
run_piuparts() {
    # shellcheck disable=SC2046 # one path a package
    test/package/piuparts.sh "$1" $(package build-new) $(package build-cpack)
}

# The scenario of the check in DIRECTORY, with a directory for each package it needs.
scenario() {
    local directory=$1 name=${1##*/} build
    for build in ${check_needs[$name]}; do
        [ -n "$(package "$build")" ] || {
            echo "no package from $build: the scenario is left out"
            return "$skip_status"
        }
        mkdir -p "$directory/packages/${build#build-}"
        cp "$(package "$build")" "$directory/packages/${build#build-}/"
    done
    test/package/scenario.sh "${name#scenario-}" "$directory/packages" "$directory"
}
run_scenario_upgrade_remove_purge() { scenario "$1"; }
run_scenario_group_exists() { scenario "$1"; }
run_scenario_restart_script_hangs() { scenario "$1"; }
run_scenario_upgrade_from_cpack() { scenario "$1"; }

run_autopkgtest_armhf() {
    test/package/autopkgtest.sh "$(package build-armhf)" "$work/build-armhf/source" "$1"
}

run_binfmt_as_found() {
    local after
    after=$(host_binfmt_state)
    [ "$after" = "$binfmt_before" ] || {
        printf 'the machine'"'"'s binfmt_misc changed; before:\n%s\nafter:\n%s\n' \
            "$binfmt_before" "$after" >&2
        return 1
    }
    echo "the machine's binfmt_misc is as it was ($(head -n 1 <<<"$after"))"
}

# The command that shows the evidence of NAME first.
evidence_command() {
    local name=$1
    if [ "${check_evidence[$name]}" = journal ]; then
        echo "journalctl --directory=$work/$name/journal"
    else
        echo "less $work/$name/${check_evidence[$name]}"
    fi
}

# A full run starts from nothing; a run of some checks leaves the others' evidence be.
if [ ${#only[@]} -eq 0 ]; then
    rm -rf "$work"
fi
mkdir -p "$work"
# An interruption ends the run, not just the check it came in.
trap 'exit 130' INT
trap 'exit 143' TERM

# A check skipped because of a failure before it passes the skip on.
declare -A result reason seconds blocked_by
for name in "${selected[@]}"; do
    directory=$work/$name
    rm -rf "$directory"
    mkdir -p "$directory"
    blocked=
    for need in ${check_needs[$name]}; do
        case "${result[$need]:-}" in
        FAIL) blocked="$need failed" ;;
        SKIP) [ -z "${blocked_by[$need]:-}" ] || blocked="$need was skipped (${reason[$need]})" ;;
        esac
    done
    echo "=== $name: ${check_about[$name]}"
    if [ -n "$blocked" ]; then
        result[$name]=SKIP
        reason[$name]=$blocked
        seconds[$name]=0
        blocked_by[$name]=1
        echo "$blocked" >"$directory/output.log"
        echo "SKIP $name: $blocked"
        continue
    fi
    start=$SECONDS
    set +e
    (
        set -e
        "run_${name//-/_}" "$directory"
    ) 2>&1 | tee "$directory/output.log"
    status=${PIPESTATUS[0]}
    set -e
    seconds[$name]=$((SECONDS - start))
    case "$status" in
    0) result[$name]=PASS ;;
    "$skip_status")
        result[$name]=SKIP
        reason[$name]=$(tail -n 1 "$directory/output.log")
        ;;
    *)
        result[$name]=FAIL
        reason[$name]="status $status"
        ;;
    esac
    echo "${result[$name]} $name (${seconds[$name]} s)"
    if [ "${result[$name]}" = FAIL ]; then
        echo "  evidence: $directory/"
        echo "  read it:  $(evidence_command "$name")"
        echo "  again:    ${again[*]} --only $name"
    fi
done

# The summary, also kept beside the evidence.
passed=0 failed=0 skipped=0
{
    echo "--- package checks ($lane lane):"
    for name in "${selected[@]}"; do
        printf '%-4s %5s s  %s\n' "${result[$name]}" "${seconds[$name]}" "$name"
        case "${result[$name]}" in
        PASS) passed=$((passed + 1)) ;;
        SKIP)
            skipped=$((skipped + 1))
            echo "             skipped: ${reason[$name]}"
            ;;
        FAIL)
            failed=$((failed + 1))
            echo "             evidence: $work/$name/"
            echo "             read it:  $(evidence_command "$name")"
            echo "             again:    ${again[*]} --only $name"
            ;;
        esac
    done
    echo "package checks: $passed passed, $failed failed, $skipped skipped"
} >"$work/summary.txt"
cat "$work/summary.txt"
[ "$failed" -eq 0 ]
