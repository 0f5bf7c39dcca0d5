#!/usr/bin/env bash
# Checks that the watchdog's library points down its layers to the entry point, not up: no file
# of src/util or src/enums includes one of src/main, and no object of src/util refers to a symbol
# that an object of src/main defines, as one declared again in src/util would.
# Usage: check-layers.sh <source dir> <nm> <object>...
set -euo pipefail

source_dir=$1
nm=$2
shift 2

status=0
if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]main/' \
    "$source_dir/src/util" "$source_dir/src/enums"; then
    echo "src/util or src/enums includes src/main (above)" >&2
    status=1
fi

util=()
main=()
for object in "$@"; do
    case $object in
    */src/util/*) util+=("$object") ;;
    */src/main/*) main+=("$object") ;;
    esac
done
# Without objects of both layers the comparison below would find nothing.
if [ ${#util[@]} -eq 0 ] || [ ${#main[@]} -eq 0 ]; then
    echo "objects of src/util or src/main missing among: $*" >&2
    exit 1
fi

# In nm's portable format the first field is the symbol; the lines naming a file end in a colon.
symbols() { "$nm" -P -g "$@" | awk '$1 !~ /:$/ { print $1 }' | sort -u; }
upwards=$(comm -12 <(symbols --undefined-only "${util[@]}") <(symbols --defined-only "${main[@]}"))
if [ -n "$upwards" ]; then
    echo "src/util refers to these symbols of src/main:" >&2
    echo "$upwards" >&2
    status=1
fi
exit "$status"
