#!/usr/bin/env bash
# Builds a Debian package for the package checks, the documented way, into DIR: dpkg-buildpackage
# in a copy of the working tree (DIR/source), its log in DIR/build.log.
# Usage: test/package/build.sh VARIANT DIR
#   new          the package for this machine, and the source package
#   newer        the same one patch release later, to upgrade to
#   short-bound  the same with a restart bound of 10 seconds
#   armhf        the device's package, with the static ARMv6 program (QM_DEVICE_TOOLCHAIN)
#   cpack        the last CPack-made package (0.1.0), as its commit built it; a clone without
#                that commit (a shallow one) skips it (status 77)
# QM_ENDPOINT_HOST names the endpoint, as for every package the checks build.
set -euo pipefail
cd "$(dirname "$0")/../.."
source test/package/common.sh
[ $# -eq 2 ] || {
    sed -n '/^# Usage:/,/^# QM_ENDPOINT_HOST/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
}
variant=$1
directory=$(realpath "$2")
# The last package that CPack made, before debian/ took over.
cpack_commit=2d45758

case "$variant" in
new)
    copy_source "$directory/source"
    build_package "$directory" --build=full
    ;;
newer)
    copy_source "$directory/source"
    version=$(dpkg-parsechangelog -l debian/changelog -S Version)
    newer_version=${version%.*}.$((${version##*.} + 1))
    {
        printf 'qm-connectivity-watchdog (%s) bookworm; urgency=medium\n\n' "$newer_version"
        printf '  * A newer build, for the upgrade test.\n\n'
        printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l debian/changelog -S Maintainer)" "$(date -R)"
        cat debian/changelog
    } >"$directory/source/debian/changelog"
    build_package "$directory" --build=binary
    ;;
short-bound)
    # The bound is a fact of the build like the script's path, not a setting of the package, so
    # this copy of the source sets it; ten seconds leave time to stop the service while a script
    # hangs.
    copy_source "$directory/source"
    short_bound='set(QM_RESTART_TIMEOUT_SECONDS 10)'
    sed -i "s/^set(QM_RESTART_TIMEOUT_SECONDS [0-9]*)\$/$short_bound/" "$directory/source/CMakeLists.txt"
    grep -qxF "$short_bound" "$directory/source/CMakeLists.txt" || {
        echo "no QM_RESTART_TIMEOUT_SECONDS in CMakeLists.txt to shorten" >&2
        exit 1
    }
    build_package "$directory" --build=binary
    ;;
armhf)
    [ -n "${QM_DEVICE_TOOLCHAIN:-}" ] || {
        echo "build.sh: QM_DEVICE_TOOLCHAIN must name the device toolchain's file" >&2
        exit 1
    }
    copy_source "$directory/source"
    build_package "$directory" --build=binary --host-arch armhf
    ;;
cpack)
    git cat-file -e "$cpack_commit^{commit}" 2>/dev/null || {
        echo "commit $cpack_commit is not in this clone (git fetch --unshallow brings it)"
        exit 77
    }
    mkdir -p "$directory/source"
    git archive "$cpack_commit" | tar -x -C "$directory/source"
    (cd "$directory/source" && cmake --workflow --preset package-native) >"$directory/build.log" 2>&1 || {
        tail -30 "$directory/build.log" >&2
        exit 1
    }
    mv "$directory"/source/build/package-native/qm-connectivity-watchdog_*.deb "$directory/"
    ;;
*)
    echo "build.sh: no variant $variant" >&2
    exit 2
    ;;
esac
