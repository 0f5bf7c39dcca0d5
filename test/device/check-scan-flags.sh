#!/usr/bin/env bash
# Checks that check-armv6-code.sh rejects an object file and names each given instruction in
# what it reports, as it must for code built for ARMv7.
# Usage: check-scan-flags.sh OBJDUMP OBJECT MNEMONIC...
set -euo pipefail
objdump=$1
object=$2
shift 2

if report=$("$(dirname "$0")/check-armv6-code.sh" "$objdump" "$object" 2>&1); then
    echo "$object passed the scan: $report" >&2
    exit 1
fi
echo "$report"
status=0
for mnemonic in "$@"; do
    if ! grep -qP "^\s*[0-9a-f]+:\s+[0-9a-f]+\s+$mnemonic\b" <<<"$report"; then
        echo "the scan did not report $mnemonic" >&2
        status=1
    fi
done
exit "$status"
