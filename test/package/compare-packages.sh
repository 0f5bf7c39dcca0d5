#!/usr/bin/env bash
# Shows that two binary packages of one source, built for two architectures, differ in their
# program alone: every other file (the unit, the sudo rule, the user's declaration, the example
# restart scripts, the manual page, the documentation), every file's path, type, mode, owner and
# link, and every maintainer script are the same, and so are the control fields but those that
# follow from the program. The armhf virtual machine runs only the DEP-8 tests whose outcome the
# program decides (debian/tests/control): the others' outcome on armhf is theirs on this
# machine's package, as long as this holds.
# What follows from the program, and is left out:
#   the program's bytes (its path, mode and owner are compared) and its line of md5sums;
#   Architecture; Installed-Size, the program's size; the C library in Depends, which a dynamic
#   program needs and a static one does not; Static-Built-Using, what went into a static program;
#   the -dbgsym packages, which hold the program's debugging information alone.
# The Depends of each package against its program is check-package.sh's.
# Usage: compare-packages.sh DEB OTHER-DEB
set -euo pipefail
program=usr/sbin/qm-connectivity-watchdog

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The package's files and its control files in DIRECTORY (DEBIAN/), with what follows from the
# program made the same in every package.
unpack() {
    local deb=$1 directory=$2
    dpkg-deb --raw-extract "$deb" "$directory"
    [ -f "$directory/$program" ] || {
        echo "compare-packages.sh: $(basename "$deb") has no /$program" >&2
        exit 1
    }
    : >"$directory/$program"
    sed -i "\\|  $program\$|d" "$directory/DEBIAN/md5sums"
    local depends
    depends=$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed -E 's/^ +//' |
        grep -v '^libc6\b' | paste -s -d, | sed 's/,/, /g')
    dpkg-deb --field "$deb" | sed -E '/^(Architecture|Installed-Size|Static-Built-Using|Depends):/d' \
        >"$directory/DEBIAN/control"
    echo "Depends: $depends" >>"$directory/DEBIAN/control"
}

# Each file's type and mode, owner and group, path and link target, in order.
listing() {
    (cd "$1" && find . -printf '%M %u:%g %p %l\n' | LC_ALL=C sort -k3)
}

# Each in a directory named after its architecture, which names it in the differences.
a=$(dpkg-deb --field "$1" Architecture)
b=$(dpkg-deb --field "$2" Architecture)
[ "$a" != "$b" ] || b=$b-other
unpack "$1" "$work/$a"
unpack "$2" "$work/$b"
status=0
diff -u --label "$a" --label "$b" <(listing "$work/$a") <(listing "$work/$b") >&2 || status=1
(cd "$work" && diff -r -u --no-dereference "$a" "$b") >&2 || status=1
if [ "$status" -ne 0 ]; then
    echo "compare-packages.sh: $(basename "$1") and $(basename "$2") differ in more than" \
        "their program (above)" >&2
    exit 1
fi
echo "$(basename "$1") and $(basename "$2"): the same files, modes, maintainer scripts and" \
    "fields but for the program; $(find "$work/$a" ! -type d | wc -l) files compared"
