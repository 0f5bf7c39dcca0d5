#!/usr/bin/env bash
# Runs the package's as-installed tests (debian/tests, DEP-8) with autopkgtest, against the
# built package, in a podman container that boots systemd and is thrown away after the run and
# after each test that breaks its testbed. Prints autopkgtest's summary; fails if any test did
# not pass, a skipped one included.
# Usage: autopkgtest.sh DEB SOURCE-DIR EVIDENCE-DIR
#   DEB is the package of this machine's architecture, SOURCE-DIR the source tree it was built
#   from, whose debian/tests are run. EVIDENCE-DIR receives autopkgtest's log (autopkgtest.log),
#   its summary and its --output-dir (autopkgtest/: each test's output, the testbed's packages).
# The testbed has no network. Its image is a Debian 12 tree made by scripts/debian-tree.sh that
# holds, besides systemd, a local apt repository of what the package and the tests depend on
# (setup-autopkgtest-testbed.sh), imported into podman; both are kept for later runs.
set -euo pipefail
deb=$(realpath "$1")
source_dir=$(realpath "$2")
evidence=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
source "$here/../../scripts/packages.sh"
source "$here/../../scripts/debian-tree.sh"

require_packages autopkgtest podman runc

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
debian_tree autopkgtest-testbed "$(dpkg --print-architecture)" systemd,systemd-sysv,dbus,apt-utils \
    "$here/setup-autopkgtest-testbed.sh" "$depends"
image=$(debian_tree_image)

# podman's own defaults do not fit every host, nor the unit:
#   runc, as crun refuses a host that mounts cgroup v1 controllers beside the unified hierarchy;
#   limits of open files and processes that a host without CAP_SYS_RESOURCE can grant, as
#   podman's own are higher;
#   CAP_SYS_ADMIN, without which systemd leaves out the namespaces of the unit's sandbox
#   (ProtectSystem=, PrivateTmp=, ...) and runs the service unprotected;
#   no network, as on a device whose broker is out of reach.
status=0
autopkgtest --output-dir="$evidence/autopkgtest" --summary="$evidence/summary" "$deb" "$source_dir/" -- \
    podman --init "$image" -- --runtime=runc --ulimit=nofile=1024:1024 --ulimit=nproc=4096:4096 \
    --cap-add=SYS_ADMIN --network=none >"$evidence/autopkgtest.log" 2>&1 || status=$?
cat "$evidence/summary" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
    tail -30 "$evidence/autopkgtest.log" >&2
    # What the failed tests wrote to standard error; a test that passes writes nothing there.
    for complaint in "$evidence"/autopkgtest/*-stderr; do
        if [ -s "$complaint" ]; then
            echo "--- ${complaint##*/}:" >&2
            cat "$complaint" >&2
        fi
    done
    fail "autopkgtest exited with $status: a test failed or was skipped, or the testbed failed"
fi
