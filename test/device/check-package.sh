#!/usr/bin/env bash
# Builds the .deb from a build tree with CPack and checks what a device would get: the control
# fields, the files and their modes, and the maintainer scripts.
# Usage: check-package.sh CPACK-CONFIG VERSION PREFIX WORK-DIR
#   PREFIX is the install prefix the build was configured with, e.g. /usr.
set -euo pipefail
config=$1
version=$2
prefix=$3
work=$4
name=qm-connectivity-watchdog

status=0
fail() {
    echo "$*" >&2
    status=1
}

rm -rf "$work"
mkdir -p "$work"
cpack -G DEB --config "$config" -B "$work" >"$work/cpack.log" || {
    cat "$work/cpack.log" >&2
    exit 1
}
deb=$(echo "$work"/*.deb)
[ -f "$deb" ] || {
    echo "cpack made no single .deb: $deb" >&2
    exit 1
}
field() { dpkg-deb -f "$deb" "$1"; }
mkdir "$work/tree" "$work/control"
dpkg-deb -x "$deb" "$work/tree"
dpkg-deb -e "$deb" "$work/control"
program=$work/tree$prefix/sbin/$name

[ "$(field Package)" = "$name" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
field Maintainer | grep -Eq '^[^<>]+ <[^<>@]+@[^<>@]+>$' || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"

# The architecture must be the one the program inside was built for.
header=$(readelf -h "$program")
machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
case "$machine" in
*X86-64) architecture=amd64 ;;
AArch64) architecture=arm64 ;;
ARM)
    grep -q 'hard-float ABI' <<<"$header" || fail "the ARM program is not hard-float"
    architecture=armhf
    ;;
*) architecture="unknown for $machine" ;;
esac
[ "$(field Architecture)" = "$architecture" ] ||
    fail "Architecture: $(field Architecture), but the program is built for $architecture"

# The dependencies are exactly the packages of the shared libraries the program needs, sudo for
# the restart command and passwd for the maintainer scripts' useradd and userdel.
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
expected_depends=$'sudo\npasswd'
for library in $needed; do
    case "$library" in
    libc.so.* | libm.so.*) package=libc6 ;;
    libstdc++.so.6) package=libstdc++6 ;;
    libgcc_s.so.1) package=libgcc-s1 ;;
    *) package="(no package known for $library)" ;;
    esac
    expected_depends+=$'\n'$package
done
expected_depends=$(sort -u <<<"$expected_depends")
# One package name a line, versions left off.
depends=$(tr ',' '\n' <<<"$(field Depends)" | sed 's/^ *//; s/ .*//' | sort -u)
[ "$depends" = "$expected_depends" ] || fail "Depends: $(field Depends), but the program needs
$expected_depends"

# Exactly the program, the unit and the sudo rule; the restart script is the device's own.
expected_files="-r--r----- root/root ./etc/sudoers.d/$name
-rw-r--r-- root/root .$prefix/lib/systemd/system/$name.service
-rwxr-xr-x root/root .$prefix/sbin/$name"
actual_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3)
[ "$actual_files" = "$expected_files" ] || fail "files are
$actual_files
expected
$expected_files"

exec_start=$(sed -n 's/^ExecStart=//p' "$work/tree$prefix/lib/systemd/system/$name.service")
[ "$exec_start" = "$prefix/sbin/$name" ] || fail "the unit runs $exec_start, not the packaged program"

[ "$(cat "$work/control/conffiles")" = "/etc/sudoers.d/$name" ] ||
    fail "conffiles: $(cat "$work/control/conffiles")"

for script in postinst prerm postrm; do
    path=$work/control/$script
    if [ ! -x "$path" ]; then
        fail "no executable $script"
        continue
    fi
    sh -n "$path" || fail "$script is not valid shell"
    ! grep -n '@[A-Z_]*@' "$path" || fail "$script has a placeholder left"
done

[ "$status" -eq 0 ] && echo "$(basename "$deb"): fields and contents as expected"
exit "$status"
