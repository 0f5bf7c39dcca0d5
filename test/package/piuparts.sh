#!/usr/bin/env bash
# Checks the package with piuparts in a Debian 12 chroot that holds what a device has (systemd
# and sudo): it installs and purges leaving the system as it was, and so does the upgrade from
# the last CPack-made package when that is given.
# Usage: piuparts.sh PACKAGE.deb [CPACK-PACKAGE.deb]
# Run as root. The chroot's base is made once with debootstrap, from the Debian archive that
# apt uses, and kept as a tarball under /var/cache/qm-connectivity-watchdog/piuparts; piuparts
# reaches the same archive for the dependencies, through apt's proxy when there is one.
set -euo pipefail
source "$(dirname "$0")/../../scripts/debian-archive.sh"
package=$(realpath "$1")
old_package=${2:+$(realpath "$2")}

[ "$(id -u)" -eq 0 ] || {
    echo "piuparts.sh: must run as root, for piuparts' chroot" >&2
    exit 1
}

# What a device has, besides the minimal system; the package's dependencies are all among it.
include=systemd,sudo
suite=bookworm
mirror=$(debian_archive_uri)

key=$(echo "$suite minbase $include $(dpkg --print-architecture)" | sha256sum | cut -c1-16)
cache=/var/cache/qm-connectivity-watchdog/piuparts
base=$cache/base-$key.tar.gz
mkdir -p "$cache"
# Another run may be making the same base.
exec {lock}>"$cache/lock"
flock "$lock"
if [ ! -f "$base" ]; then
    echo "Making the piuparts base $base with debootstrap" >&2
    tree=$cache/base-$key.new
    rm -rf "$tree"
    debian_debootstrap --variant=minbase --include="$include" "$suite" "$tree" \
        >"$cache/debootstrap.log" 2>&1 || {
        tail -20 "$cache/debootstrap.log" >&2
        rm -rf "$tree"
        exit 1
    }
    # The downloaded packages are of no use in the base, as piuparts' own bases show.
    chroot "$tree" apt-get clean
    tar -C "$tree" -czf "$base.new" .
    rm -rf "$tree"
    mv "$base.new" "$base"
fi
exec {lock}>&-

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Debian 12 main is all the package and the base come from. A dangling symlink after install or
# purge (a unit's enablement left behind, say) fails the test as well, and so do files left in
# /tmp, which the package has no business in either.
options=(
    --basetgz="$base" --distribution="$suite" --mirror="$mirror main"
    --fail-on-broken-symlinks --pedantic-purge-test
    --log-file="$work/piuparts.log"
)
# apt's proxy, as debootstrap had it, rather than an http_proxy of the environment.
proxy=''
eval "$(apt-config shell proxy Acquire::http::Proxy)"
[ -z "$proxy" ] || options+=(--proxy="$proxy")
# The old package comes from a repository of its own, so that piuparts installs it with apt
# and upgrades it to the new one; a local one, unsigned, and trusted as such.
if [ -n "$old_package" ]; then
    repository=$work/repository
    mkdir "$repository"
    cp "$old_package" "$repository/"
    (cd "$repository" && dpkg-scanpackages . >Packages 2>/dev/null)
    options+=(--bindmount="$repository" --extra-repo="deb [trusted=yes] file://$repository ./")
fi

echo "--- piuparts ${options[*]} $package" >&2
if ! piuparts "${options[@]}" "$package" >/dev/null; then
    echo "piuparts.sh: piuparts failed:" >&2
    # Its errors, each with the lines that belong to it.
    awk '/^[0-9]+m[0-9.]+s /{ shown = / ERROR: / } shown' "$work/piuparts.log" >&2
    exit 1
fi
# piuparts passes without the upgrade when apt does not know the old package: it must have run.
grep -q 'PASS: Installation and purging test' "$work/piuparts.log" || {
    echo "piuparts.sh: piuparts did not run the install and purge test" >&2
    exit 1
}
if [ -n "$old_package" ]; then
    grep -q 'PASS: Installation, upgrade and purging tests' "$work/piuparts.log" || {
        echo "piuparts.sh: piuparts did not run the upgrade from $old_package" >&2
        exit 1
    }
else
    echo "piuparts.sh: no CPack-made package given: the upgrade from it is left out" >&2
fi
echo "piuparts.sh: passed" >&2
