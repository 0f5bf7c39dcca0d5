#!/usr/bin/env bash
# Runs a program under valgrind's memcheck, which then ends with status 99 on any error and on
# memory definitely or indirectly lost at the end. What it finds in libfaketime is suppressed.
# valgrind's report goes to standard error. valgrind takes memcheck.sh's place, as a harness that
# signals the program by its process id needs.
# Usage: memcheck.sh PROGRAM [ARGUMENT...]
set -euo pipefail
exec valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --suppressions="$(dirname "$0")/memcheck.supp" "$@"
