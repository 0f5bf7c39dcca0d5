#!/usr/bin/env bash
# Runs a program under valgrind's memcheck, which then ends with status 99 on any error and on
# memory definitely or indirectly lost at the end. What it finds in libfaketime is suppressed.
# valgrind's report goes to standard error.
# Usage: memcheck.sh [--keep=FILE] PROGRAM [ARGUMENT...]
#   --keep=FILE  valgrind's report, when it has one, is added to FILE too, after a line with the
#                time and the command, where a later run does not remove it; memcheck.sh then
#                waits for valgrind. Without it valgrind takes memcheck.sh's place, as a harness
#                that signals the program by its process id needs; the harness keeps what the
#                program's report fails with the test's other failures.
set -euo pipefail
# shellcheck disable=SC2054 # the commas are within the options
memcheck=(valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --suppressions="$(dirname "$0")/memcheck.supp")
keep=
case ${1-} in
--keep=*)
    keep=${1#--keep=}
    shift
    ;;
esac
[ -n "$keep" ] || exec "${memcheck[@]}" "$@"

report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
"${memcheck[@]}" --log-file="$report" "$@" || status=$?
if [ -s "$report" ]; then
    cat "$report" >&2
    mkdir -p "$(dirname "$keep")"
    { echo "--- $(date -u +%FT%TZ) $*" && cat "$report"; } >>"$keep"
fi
exit "$status"
