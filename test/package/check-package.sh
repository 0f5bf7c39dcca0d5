#!/usr/bin/env bash
# Checks a binary package as a device would get it: lintian finds nothing to warn about, the
# description names the endpoint it was built for, Depends is what the program needs, the files
# and their modes are the expected ones, the program is stripped with its symbols in the -dbgsym
# package, and the maintainer scripts create the user and look after the unit.
# Usage: check-package.sh DEB ENDPOINT
set -euo pipefail
deb=$1
endpoint=$2
name=qm-connectivity-watchdog

status=0
fail() {
    echo "$(basename "$deb"): $*" >&2
    status=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Lintian refuses to run as root without this, and runs no differently.
lintian --allow-root --fail-on error,warning "$deb" \
    "$(dirname "$deb")/$name-dbgsym_"*.deb >"$work/lintian" 2>&1 || fail "lintian:
$(cat "$work/lintian")"

field() { dpkg-deb --field "$deb" "$1"; }
dpkg-deb --extract "$deb" "$work/tree"
dpkg-deb --control "$deb" "$work/control"
program=$work/tree/usr/sbin/$name

grep -qF "endpoint $endpoint " <<<"$(field Description)" ||
    fail "the description does not name the endpoint $endpoint:
$(field Description)"

# The packages behind the shared libraries the program needs, if any: a static program needs none.
expected_depends=sudo
if grep -q '(NEEDED)' <<<"$(readelf --dynamic "$program")"; then
    expected_depends+=$'\nlibc6'
    [ -z "$(field Static-Built-Using)" ] || fail "a dynamic program with Static-Built-Using"
else
    [ -n "$(field Static-Built-Using)" ] || fail "a static program without Static-Built-Using"
fi
# systemd-sysusers creates the user.
expected_depends+=$'\nsystemd'
expected_depends=$(sort <<<"$expected_depends")
# One package name a line, versions and alternatives left off.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/[ |].*//' | sort)
[ "$depends" = "$expected_depends" ] || fail "Depends: $(field Depends), expected
$expected_depends"
# The sudo rule's command_timeout came with sudo 1.8.20, its umask_override before.
grep -qE '(^|, )sudo \(>= 1\.8\.20\)(,|$)' <<<"$(field Depends)" ||
    fail "Depends: $(field Depends), without sudo (>= 1.8.20)"

# The program, the unit, the sudo rule and the user's declaration, with documentation, the example
# restart scripts, manual page and lintian's overrides; the sudo rule readable by root alone, as
# sudo wants it. The restart script's directory, empty: the script is the device's.
expected_files="-r--r----- root/root ./etc/sudoers.d/$name
-rw-r--r-- root/root ./lib/systemd/system/$name.service
-rw-r--r-- root/root ./usr/lib/sysusers.d/$name.conf
-rwxr-xr-x root/root ./usr/sbin/$name
-rw-r--r-- root/root ./usr/share/doc/$name/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/$name/copyright
-rw-r--r-- root/root ./usr/share/doc/$name/examples/restart-networking.dhcpcd
-rw-r--r-- root/root ./usr/share/doc/$name/examples/restart-networking.ifupdown
-rw-r--r-- root/root ./usr/share/doc/$name/examples/restart-networking.network-manager
-rw-r--r-- root/root ./usr/share/doc/$name/examples/restart-networking.systemd-networkd
-rw-r--r-- root/root ./usr/share/lintian/overrides/$name
-rw-r--r-- root/root ./usr/share/man/man8/$name.8.gz"
actual_files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3)
script_dir=$(dpkg-deb --contents "$deb" | awk '$6 == "./usr/share/quillmoor/qm-network/" {print $1, $2}')
[ "$script_dir" = "drwxr-xr-x root/root" ] ||
    fail "the restart script's directory is '${script_dir:-missing}', expected drwxr-xr-x root/root"
[ "$actual_files" = "$expected_files" ] || fail "files are
$actual_files
expected
$expected_files"

# Stripped, and the -dbgsym package holds the symbols under the program's build ID.
! grep -q '\.symtab' <<<"$(readelf --sections "$program")" || fail "the program is not stripped"
build_id=$(readelf --notes "$program" | sed -n 's/^ *Build ID: //p')
grep -q "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}\.debug$" \
    <<<"$(dpkg-deb --contents "$(dirname "$deb")/$name-dbgsym_"*.deb)" ||
    fail "no symbols for build ID $build_id in the -dbgsym package"

exec_start=$(sed -n 's/^ExecStart=//p' "$work/tree/lib/systemd/system/$name.service")
[ "$exec_start" = "/usr/sbin/$name" ] || fail "the unit runs $exec_start, not the packaged program"

[ "$(cat "$work/control/conffiles")" = "/etc/sudoers.d/$name" ] ||
    fail "conffiles: $(cat "$work/control/conffiles")"

grep -q "^ *systemd-sysusers .*$name\.conf" "$work/control/postinst" ||
    fail "postinst does not create the user with systemd-sysusers"
grep -q "deb-systemd-invoke .*$name\.service" "$work/control/postinst" ||
    fail "postinst does not start the service"

[ "$status" -eq 0 ] && echo "$(basename "$deb"): lintian clean, fields and contents as expected"
exit "$status"
