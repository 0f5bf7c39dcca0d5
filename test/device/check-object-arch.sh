#!/usr/bin/env bash
# Checks that each ELF file given, object or program, is code for the devices: ARMv6 with VFPv2
# hard-float and no Thumb-2, as readelf -A reports it from the file's attributes section. A
# program shows what the most demanding of the objects linked into it needs, the C library's
# included.
# Usage: check-object-arch.sh READELF FILE...
set -euo pipefail
readelf=$1
shift

# The attribute and the value it must have.
expected=(
    "Tag_CPU_arch: v6"
    "Tag_FP_arch: VFPv2"
    "Tag_ABI_VFP_args: VFP registers"
)

status=0
for object in "$@"; do
    attributes=$("$readelf" -A "$object")
    for line in "${expected[@]}"; do
        name=${line%%:*}
        found=$(grep -E "^ *$name:" <<<"$attributes" | sed 's/^ *//' || true)
        if [ "$found" != "$line" ]; then
            echo "$object: ${found:-no $name attribute}, expected $line" >&2
            status=1
        fi
    done
    if grep -q "Tag_THUMB_ISA_use: Thumb-2" <<<"$attributes"; then
        echo "$object: uses Thumb-2" >&2
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "$# files are ARMv6 hard-float code"
exit "$status"
