#!/usr/bin/env bash
# Builds the Debian packages the documented way, for this machine and armhf, and tests them: the
# build refuses endpoints that cannot be the cloud's, lintian and the package's own checks pass,
# autopkgtest passes the package's as-installed tests (debian/tests) in a container it boots,
# both packages come out the same byte for byte when built again under reprotest's variations,
# piuparts finds the system as it was after install and purge and after the upgrade from the
# last CPack-made package, and under a real systemd the package installs, restarts networking
# through sudo, stops, upgrades (from a newer build of itself and from the last CPack-made
# package), is removed and purged, and copes with a restart script that hangs.
# With armhf, the armhf package alone: its own checks pass, and autopkgtest passes its
# as-installed tests in an armhf Debian 12 virtual machine (Debian's armhf kernel on an emulated
# Cortex-A7) that it boots.
# Either leaves the machine's binfmt_misc as it found it: armhf programs run only inside virtual
# machines and namespaces of their own.
# Usage: scripts/test-package.sh [armhf]
# Run as root on Debian 12: it installs what it needs, and boots containers or virtual machines.
# Work goes to build/package, or build/package-armhf, so that both can run at once; the Debian 12
# trees, piuparts' base and autopkgtest's testbeds are kept under
# /var/cache/qm-connectivity-watchdog.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

architecture=${1:-}
case "$architecture" in
'') work=$PWD/build/package ;;
armhf) work=$PWD/build/package-armhf ;;
*)
    echo "Usage: $0 [armhf]" >&2
    exit 2
    ;;
esac

# reprotest builds the packages again under its variations, with disorderfs, faketime and the
# locales it switches to; diffoscope reports any difference.
require_packages dpkg-dev debhelper fakeroot lintian cmake g++ make git debootstrap \
    systemd-container procps util-linux piuparts reprotest diffoscope-minimal disorderfs faketime \
    locales-all

# Any name the checks can find in the package's description: nothing answers for it inside the
# container, so the watchdog's probes fail there.
endpoint=broker.example.com
# The last package that CPack made, before debian/ took over.
cpack_commit=2d45758
rm -rf "$work"
mkdir -p "$work"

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
binfmt_before=$(host_binfmt_state)

# The package tests have left the machine's binfmt_misc as they found it.
check_host_binfmt_unchanged() {
    local after
    after=$(host_binfmt_state)
    [ "$after" = "$binfmt_before" ] || {
        printf 'test-package: the machine'"'"'s binfmt_misc changed; before:\n%s\nafter:\n%s\n' \
            "$binfmt_before" "$after" >&2
        exit 1
    }
    echo "test-package: the machine's binfmt_misc is as it was ($(head -n 1 <<<"$after"))"
}

# A copy of the working tree, as dpkg-buildpackage builds in place and writes to the parent.
copy_source() {
    local destination=$1
    mkdir -p "$destination"
    git ls-files -z --cached --others --exclude-standard |
        tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$destination"
}

# Builds in DIRECTORY/source, with dpkg-buildpackage's further options; the packages land in
# DIRECTORY.
build_package() {
    local directory=$1
    shift
    (cd "$directory/source" &&
        QM_ENDPOINT_HOST=$endpoint dpkg-buildpackage --no-sign -j2 "$@") \
        >"$directory/build.log" 2>&1 || {
        tail -30 "$directory/build.log" >&2
        echo "dpkg-buildpackage failed in $directory" >&2
        exit 1
    }
}

if [ "$architecture" = armhf ]; then
    # The armhf package for the devices, with the static ARMv6 program that the device toolchain
    # builds (once: it stays under build/device-toolchain).
    export QM_DEVICE_TOOLCHAIN=${QM_DEVICE_TOOLCHAIN:-$(scripts/device-toolchain.sh armv6 | tail -n 1)}
    copy_source "$work/armhf/source"
    build_package "$work/armhf" --build=binary --host-arch armhf
    test/package/check-package.sh "$(echo "$work"/armhf/qm-connectivity-watchdog_*_armhf.deb)" \
        "$endpoint"
    test/package/autopkgtest.sh "$(echo "$work"/armhf/qm-connectivity-watchdog_*_armhf.deb)" \
        "$work/armhf/source"
    check_host_binfmt_unchanged
    exit 0
fi

copy_source "$work/refusal/source"
test/package/endpoint-refusal.sh "$work/refusal/source"

copy_source "$work/new/source"
# The source package too: lintian may find no error in it.
build_package "$work/new" --build=full
lintian --allow-root --fail-on error "$work"/new/qm-connectivity-watchdog_*.dsc
test/package/check-package.sh "$(echo "$work"/new/qm-connectivity-watchdog_*.deb)" "$endpoint"
test/package/autopkgtest.sh "$(echo "$work"/new/qm-connectivity-watchdog_*.deb)" "$work/new/source"

# The same, one patch release later, to upgrade to.
copy_source "$work/newer/source"
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
newer_version=${version%.*}.$((${version##*.} + 1))
{
    printf 'qm-connectivity-watchdog (%s) bookworm; urgency=medium\n\n' "$newer_version"
    printf '  * A newer build, for the upgrade test.\n\n'
    printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l debian/changelog -S Maintainer)" "$(date -R)"
    cat debian/changelog
} >"$work/newer/source/debian/changelog"
build_package "$work/newer" --build=binary

# The same with a restart bound of seconds, for the scenario of a restart script that hangs. The
# bound is a fact of the build like the script's path, not a setting of the package, so this
# copy of the source sets it; ten seconds leave time to stop the service while a script hangs.
copy_source "$work/short-bound/source"
short_bound='set(QM_RESTART_TIMEOUT_SECONDS 10)'
sed -i "s/^set(QM_RESTART_TIMEOUT_SECONDS [0-9]*)\$/$short_bound/" \
    "$work/short-bound/source/CMakeLists.txt"
grep -qxF "$short_bound" "$work/short-bound/source/CMakeLists.txt" || {
    echo "test-package: no QM_RESTART_TIMEOUT_SECONDS in CMakeLists.txt to shorten" >&2
    exit 1
}
build_package "$work/short-bound" --build=binary

# The armhf package for the devices, with the static ARMv6 program that the device toolchain
# builds (once: it stays under build/device-toolchain).
export QM_DEVICE_TOOLCHAIN=${QM_DEVICE_TOOLCHAIN:-$(scripts/device-toolchain.sh armv6 | tail -n 1)}
copy_source "$work/armhf/source"
build_package "$work/armhf" --build=binary --host-arch armhf
test/package/check-package.sh "$(echo "$work"/armhf/qm-connectivity-watchdog_*_armhf.deb)" "$endpoint"

# Both packages once more under reprotest's variations, the armhf one also with a toolchain made in
# its own tree: from the source packages fetched for the toolchain above, where they are.
copy_source "$work/reproducible/source"
if [ -d build/device-toolchain/sources ]; then
    mkdir -p "$work/reproducible/source/build/device-toolchain"
    cp -al build/device-toolchain/sources "$work/reproducible/source/build/device-toolchain/"
fi
QM_ENDPOINT_HOST=$endpoint test/package/reproducible.sh "$work/reproducible/source" \
    "$work/reproducible/builds" "$work/new" "$work/armhf"

# The last CPack-made package, built as that commit built it. A clone without that history (a
# shallow one) cannot make it: that upgrade is then left out, and said so.
builds=(new newer short-bound)
if git cat-file -e "$cpack_commit^{commit}" 2>/dev/null; then
    mkdir -p "$work/cpack/source"
    git archive "$cpack_commit" | tar -x -C "$work/cpack/source"
    (cd "$work/cpack/source" && cmake --workflow --preset package-native) \
        >"$work/cpack/build.log" 2>&1 || {
        tail -30 "$work/cpack/build.log" >&2
        exit 1
    }
    mv "$work"/cpack/source/build/package-native/qm-connectivity-watchdog_*.deb "$work/cpack/"
    builds+=(cpack)
else
    echo "test-package: SKIPPED the upgrade from the CPack-made package: commit $cpack_commit is" \
        "not in this clone (git fetch --unshallow brings it)" >&2
fi

# The upgrade under piuparts is from the CPack-made package, where there is one.
piuparts_packages=("$(echo "$work"/new/qm-connectivity-watchdog_*.deb)")
if [ -d "$work/cpack" ]; then
    piuparts_packages+=("$(echo "$work"/cpack/qm-connectivity-watchdog_*.deb)")
fi
test/package/piuparts.sh "${piuparts_packages[@]}"

# Each directory for the systemd test holds its one package.
mkdir -p "$work/systemd"
for build in "${builds[@]}"; do
    mkdir "$work/systemd/$build"
    cp "$work"/$build/qm-connectivity-watchdog_*.deb "$work/systemd/$build/"
done
test/package/under-systemd.sh "$work/systemd"
check_host_binfmt_unchanged
