#!/usr/bin/env bash
# Checks the package with piuparts in a Debian 12 chroot that holds what a device has (systemd
# and sudo): it installs and purges leaving the system as it was, and so does the upgrade from
# the last CPack-made package when its build made it.
# Usage: piuparts.sh EVIDENCE-DIR BUILD-DIR [CPACK-BUILD-DIR]
#   EVIDENCE-DIR receives piuparts' log (piuparts.log); the build checks' directories hold the
#   packages (test/package/build.sh). Where the CPack-made package's build skipped, the upgrade
#   is left out, and said so.
# Run as root. The chroot is a copy of a tree made by scripts/debian-tree.sh and kept for later
# runs; piuparts reaches the same apt sources as the tree for the dependencies, through apt's
# proxy when there is one.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/debian-tree.sh
source test/package/common.sh
evidence=$(realpath "$1")
package=$(package_of "$2")
old_package=
if [ -f "${3:-}/skipped" ]; then
    echo "piuparts.sh: the upgrade from the CPack-made package is left out: $(cat "$3/skipped")" >&2
elif [ -n "${3:-}" ]; then
    old_package=$(package_of "$3")
fi

[ "$(id -u)" -eq 0 ] || {
    echo "piuparts.sh: must run as root, for piuparts' chroot" >&2
    exit 1
}

debian_tree test/testbeds/piuparts.testbed

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The tree's apt sources: Debian 12 main, and its updates and security suites, which piuparts
# takes as further repositories. A dangling symlink after install or purge (a unit's enablement
# left behind, say) fails the test as well, and so do files left in /tmp, which the package has
# no business in either.
options=(
    --existing-chroot="$tree" --distribution=bookworm --mirror="$(debian_archive_uri) main"
    --fail-on-broken-symlinks --pedantic-purge-test
    --log-file="$evidence/piuparts.log"
)
while read -r source; do
    options+=(--extra-repo="$source")
done < <(debian_sources | tail -n +2)
# apt's proxy, as the tree had it, rather than an http_proxy of the environment.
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

# piuparts copies the tree into the work directory and mounts /proc and more inside the copy,
# which it leaves mounted when it is ended: in a mount namespace of its own, they end with it,
# and the copy goes with the work directory.
options+=(--tmpdir="$work")
echo "--- piuparts ${options[*]} $package" >&2
if ! unshare --mount piuparts "${options[@]}" "$package" >/dev/null; then
    echo "piuparts.sh: piuparts failed:" >&2
    # Its errors, each with the lines that belong to it.
    awk '/^[0-9]+m[0-9.]+s /{ shown = / ERROR: / } shown' "$evidence/piuparts.log" >&2
    exit 1
fi
# piuparts passes without the upgrade when apt does not know the old package: it must have run.
grep -q 'PASS: Installation and purging test' "$evidence/piuparts.log" || {
    echo "piuparts.sh: piuparts did not run the install and purge test" >&2
    exit 1
}
if [ -n "$old_package" ]; then
    grep -q 'PASS: Installation, upgrade and purging tests' "$evidence/piuparts.log" || {
        echo "piuparts.sh: piuparts did not run the upgrade from $old_package" >&2
        exit 1
    }
fi
echo "piuparts.sh: passed" >&2
