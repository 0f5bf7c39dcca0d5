# shellcheck shell=bash
# What the package checks share: a copy of the working tree as dpkg-buildpackage builds it, the
# build itself, and the package that a build check made. Sourced from the source tree's top.

# A copy of the working tree into DESTINATION, as dpkg-buildpackage builds in place and writes to
# the parent.
copy_source() {
    local destination=$1
    mkdir -p "$destination"
    git ls-files -z --cached --others --exclude-standard |
        tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$destination"
}

# Builds in DIRECTORY/source, with dpkg-buildpackage's further options, for the endpoint of the
# checks (QM_ENDPOINT_HOST); the packages land in DIRECTORY, the log in DIRECTORY/build.log.
build_package() {
    local directory=$1
    shift
    (cd "$directory/source" && dpkg-buildpackage --no-sign -j2 "$@") >"$directory/build.log" 2>&1 || {
        tail -30 "$directory/build.log" >&2
        echo "dpkg-buildpackage failed in $directory" >&2
        return 1
    }
}

# Prints the package that the build check in DIRECTORY made. Where that check skipped, says why
# and ends the caller with the status of a skip; where it made none, ends it as failed.
package_of() {
    local directory=$1 deb
    for deb in "$directory"/qm-connectivity-watchdog_*.deb; do
        [ ! -f "$deb" ] || {
            echo "$deb"
            return
        }
    done
    if [ -f "$directory/skipped" ]; then
        echo "${directory##*/} skipped: $(cat "$directory/skipped")" >&2
        exit 77
    fi
    echo "${directory##*/} made no package" >&2
    exit 1
}
