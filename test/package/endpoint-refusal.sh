#!/usr/bin/env bash
# Shows that no package is built for an endpoint that cannot be the cloud's: debian/check-endpoint
# over a table of host names and addresses, then dpkg-buildpackage itself for some of them, which
# must stop with a message saying what to set and make no package.
# Usage: endpoint-refusal.sh WORK-DIR
#   WORK-DIR receives a copy of the working tree to build in (source/), any package made, and the
#   refused builds' output (refused-builds.log).
set -euo pipefail
work=$(realpath "$1")
cd "$(dirname "$0")/../.."
source test/package/common.sh
source_dir=$work/source
copy_source "$source_dir"
check=$source_dir/debian/check-endpoint

status=0
fail() {
    echo "endpoint refusal: $*" >&2
    status=1
}

# Host, then whether a package may be built for it.
cases=(
    "|refused"
    "localhost|refused"
    "localhost.|refused"
    "LocalHost|refused"
    "broker.localhost|refused"
    "a.b.localhost.|refused"
    "127.0.0.1|refused"
    "127.255.255.254|refused"
    "127.1|refused"
    "0x7f.0.0.1|refused"
    "0177.0.0.1|refused"
    "2130706433|refused"
    "0.0.0.0|refused"
    "::1|refused"
    "0:0:0:0:0:0:0:1|refused"
    "::ffff:127.0.0.1|refused"
    "broker.example.com|built"
    "broker.example.com.|built"
    "localhost.example.com|built"
    "mylocalhost|built"
    "127.example.com|built"
    "128.0.0.1|built"
    "10.0.0.1|built"
    "08.0.0.1|built"
)
for case in "${cases[@]}"; do
    host=${case%|*}
    expected=${case#*|}
    if message=$("$check" "$host" 2>&1); then
        actual=built
    else
        actual=refused
        grep -q "set it to the device's broker endpoint" <<<"$message" ||
            fail "'$host' refused without saying what to set: $message"
    fi
    [ "$actual" = "$expected" ] || fail "'$host': $actual, expected $expected"
done

# The package build itself, with the endpoint unset and with some of the refused ones.
log=$work/refused-builds.log
: >"$log"
for host in unset "" localhost 127.0.0.1 ::1; do
    if [ "$host" = unset ]; then
        environment=(env -u QM_ENDPOINT_HOST)
    else
        environment=(env QM_ENDPOINT_HOST="$host")
    fi
    echo "--- dpkg-buildpackage with QM_ENDPOINT_HOST ${host:-empty}" >>"$log"
    if output=$(cd "$source_dir" && "${environment[@]}" dpkg-buildpackage --build=binary --no-sign \
        2>&1); then
        fail "dpkg-buildpackage built a package for '$host'"
    fi
    echo "$output" >>"$log"
    grep -q "QM_ENDPOINT_HOST is .*set it to the device's broker endpoint" <<<"$output" ||
        fail "dpkg-buildpackage for '$host' did not say what to set:
$(tail -5 <<<"$output")"
done
! ls "$source_dir"/../*.deb 2>/dev/null || fail "a refused build left a package"

[ "$status" -eq 0 ] && echo "endpoint refusal: every endpoint judged as expected, the package build refused"
exit "$status"
