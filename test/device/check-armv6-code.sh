#!/usr/bin/env bash
# Scans the code of each ARM ELF file given for instructions newer than ARMv6. The disassembler
# reads the file twice, once knowing only ARMv6 and once knowing every ARM architecture; an
# instruction it reads differently the second time is not an ARMv6 one. The file's mapping
# symbols ($a, $t, $d) tell it ARM code, Thumb code and data apart, so the file must not be
# stripped.
# Usage: check-armv6-code.sh OBJDUMP FILE...
set -euo pipefail
objdump=$1
shift

status=0
for file in "$@"; do
    symbols=$("$objdump" -t --special-syms "$file")
    if ! grep -qE ' \$[at](\.|$)' <<<"$symbols"; then
        echo "$file: no mapping symbols, cannot tell code from data" >&2
        status=1
        continue
    fi
    newer=$(diff <("$objdump" -d -m armv6 "$file") <("$objdump" -d -m arm_any "$file") |
        sed -n 's/^> *//p' || true)
    if [ -n "$newer" ]; then
        echo "$file: instructions newer than ARMv6:" >&2
        echo "$newer" >&2
        status=1
    else
        echo "$file: ARMv6 code only"
    fi
done
exit "$status"
