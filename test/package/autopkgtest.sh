#!/usr/bin/env bash
# Runs the package's as-installed tests (debian/tests, DEP-8) with autopkgtest, against the
# built package, in a podman container that boots systemd and is thrown away after the run and
# after each test that breaks its testbed. Prints autopkgtest's summary; fails if any test did
# not pass, a skipped one included.
# Usage: autopkgtest.sh DEB SOURCE-DIR
#   DEB is the package of this machine's architecture, SOURCE-DIR the source tree it was built
#   from, whose debian/tests are run.
# The testbed has no network. Its image is a Debian 12 tree made by debootstrap from Debian's
# archive that holds, besides systemd, a local apt repository of what the package and the tests
# depend on, downloaded from that archive and not installed: autopkgtest installs each test's
# Depends from there as it would from the archive, and a dependency that the tests do not
# declare is missing when they run. The tree is kept under
# /var/cache/qm-connectivity-watchdog/autopkgtest for later runs.
set -euo pipefail
deb=$(realpath "$1")
source_dir=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
source "$here/../../scripts/packages.sh"
source "$here/../../scripts/debian-archive.sh"

require_packages autopkgtest podman runc debootstrap

fail() {
    echo "autopkgtest.sh: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root, to boot a container"

# The dependencies that the testbed may have to install: the package's own and the tests', but
# not the package itself (@).
depends=$(
    {
        dpkg-deb --field "$deb" Depends
        awk 'tolower($0) ~ /^depends:/ { sub(/^[^:]*:/, ""); on = 1; print; next }
             on && /^[ \t]/ { print; next }
             { on = 0 }' "$source_dir/debian/tests/control"
    } | tr ',' '\n' | sed -E 's/^[[:space:]]+|[[:space:]]+$//g' | grep -v -e '^$' -e '^@' |
        sort -u | paste -s -d, | sed 's/,/, /g'
)
# systemd boots the testbed; apt-utils is the tool with which autopkgtest makes a repository of
# the package under test inside it.
include=systemd,systemd-sysv,dbus,apt-utils
suite=bookworm
key=$(echo "$suite minbase $include $depends $(dpkg --print-architecture)" | sha256sum | cut -c1-16)
cache=/var/cache/qm-connectivity-watchdog/autopkgtest
tree=$cache/$suite-$key
image=localhost/qm-autopkgtest:$key

# Makes the tree, if no run has yet, and the podman image from it; one run at a time.
make_image() {
    if [ ! -d "$tree" ]; then
        rm -rf "$tree.new"
        echo "Making the testbed's Debian 12 tree $tree with debootstrap" >&2
        debian_debootstrap --variant=minbase --include="$include" "$suite" "$tree.new" \
            >"$cache/debootstrap.log" 2>&1 || {
            tail -20 "$cache/debootstrap.log" >&2
            fail "debootstrap failed"
        }
        local proxy=
        eval "$(apt-config shell proxy Acquire::http::Proxy)"
        chroot "$tree.new" apt-get satisfy --download-only --no-install-recommends -y -qq \
            -o Acquire::http::Proxy="${proxy:-DIRECT}" "$depends" >"$cache/download.log" 2>&1 || {
            tail -20 "$cache/download.log" >&2
            fail "downloading the testbed's local repository failed"
        }
        # The testbed's only apt source.
        local repository=/var/local/debian
        mkdir -p "$tree.new$repository"
        mv "$tree.new"/var/cache/apt/archives/*.deb "$tree.new$repository/"
        chroot "$tree.new" sh -c "cd $repository && apt-ftparchive packages . >Packages"
        echo "deb [trusted=yes] file:$repository ./" >"$tree.new/etc/apt/sources.list"
        rm -rf "$tree.new"/var/lib/apt/lists/*
        chroot "$tree.new" apt-get update -qq
        mv "$tree.new" "$tree"
    fi
    podman image exists "$image" ||
        tar -C "$tree" -c . | podman import --quiet --change 'CMD ["/sbin/init"]' - "$image" >/dev/null
}
mkdir -p "$cache"
(
    flock 9
    make_image
) 9>"$cache/lock"

output=$(mktemp -d)
trap 'rm -rf "$output"' EXIT
# podman's own defaults do not fit every host, nor the unit:
#   runc, as crun refuses a host that mounts cgroup v1 controllers beside the unified hierarchy;
#   limits no higher than a host that may not raise them grants, as podman asks for more;
#   CAP_SYS_ADMIN, without which systemd leaves out the namespaces of the unit's sandbox
#   (ProtectSystem=, PrivateTmp=, ...) and runs the service unprotected;
#   no network, as on a device whose broker is out of reach.
status=0
autopkgtest --output-dir="$output/out" --summary="$output/summary" "$deb" "$source_dir/" -- \
    podman --init "$image" -- --runtime=runc --ulimit=nofile=1024:1024 --ulimit=nproc=4096:4096 \
    --cap-add=SYS_ADMIN --network=none >"$output/log" 2>&1 || status=$?
cat "$output/summary" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
    tail -60 "$output/log" >&2
    fail "autopkgtest exited with $status: a test failed or was skipped, or the testbed failed"
fi
