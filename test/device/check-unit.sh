#!/usr/bin/env bash
# Checks the installed systemd unit with systemd-analyze verify, which also finds its program
# missing or not executable. Verified inside the installed tree, with this machine's own units
# beside it for the units it refers to; any complaint fails, not only those that make
# systemd-analyze fail.
# Usage: check-unit.sh STAGE UNIT-PATH WORK-DIR
#   STAGE      the tree `cmake --install` filled, through DESTDIR
#   UNIT-PATH  the unit's path as installed, e.g. /usr/lib/systemd/system/x.service
#   WORK-DIR   an empty place for the tree to verify in
set -euo pipefail
stage=$1
unit=$2
root=$3

command -v systemd-analyze >/dev/null || {
    echo "systemd-analyze missing: install the package systemd" >&2
    exit 1
}

rm -rf "$root"
mkdir -p "$root/etc/systemd"
cp -a "$stage/." "$root/"
cp -a /usr/lib/systemd/system "$root/etc/systemd/"

# The manual page that Documentation= names is in the tree, where man does not look for it.
if ! output=$(systemd-analyze verify --man=no --root="$root" "$unit" 2>&1) || [ -n "$output" ]; then
    echo "systemd-analyze verify $unit:" >&2
    echo "${output:-(failed without a message)}" >&2
    exit 1
fi
echo "$unit verified"
