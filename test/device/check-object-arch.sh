#!/usr/bin/env bash
# Checks that each object file given is code for the devices: ARMv6 with VFPv2 hard-float, as
# readelf -A reports it. The linked program cannot show this, because the C library's start-up
# code linked into it is built for whatever the C library targets.
# Usage: check-object-arch.sh READELF OBJECT...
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
done
[ "$status" -eq 0 ] && echo "$# objects are ARMv6 hard-float code"
exit "$status"
