#!/bin/sh
# ctest names the checks that skipped, not why: prints the reason that each check of a build's
# evidence (CHECKS, build/<preset>/checks) gave, of those that skipped since the file SINCE was
# made (test/runner/check.sh keeps it in the check's `skipped`).
# Usage: test/runner/skipped.sh CHECKS SINCE
set -eu
find "$1" -mindepth 2 -maxdepth 2 -name skipped -newer "$2" -printf '%h\n' 2>/dev/null | sort |
    while read -r check; do
        echo "skipped: ${check##*/}: $(cat "$check/skipped")"
    done
