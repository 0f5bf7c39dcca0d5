#!/usr/bin/env bash
# Runs one check, a CTest test of any family (qm_check in test/CMakeLists.txt): its command, in
# an evidence directory made anew, its output kept there too (output.log). A check that fails
# ends its output, which ctest shows, with where its evidence is, the command that reads it first
# and the one that runs it again, with the test preset in use (QM_TEST_PRESET, which the presets
# set); a check that skips (status 77, or GoogleTest's skip) leaves its reason in DIR/skipped, and
# so does one that needs a check that skipped.
#
# The check ends itself, cleanly, before ctest's limit, which would kill its processes with
# SIGKILL and leave behind what their cleanup removes (containers, copies of trees, cgroups):
# the command runs in a process group of its own, with a temporary directory of its own as TMPDIR
# (/tmp/qm-check-<checkout>-<name>.*, test/runner/leftovers.sh); a little before TIMEOUT, or when
# this script is told to stop (Ctrl-C, ctest's end), the group gets SIGTERM, on which the scripts'
# traps remove what they made, and SIGKILL if it has not ended after a grace; then the temporary
# directory goes.
# Usage: test/runner/check.sh NAME DIR READ-FIRST TIMEOUT COMMAND [ARGUMENT]...
#        test/runner/check.sh --googletest CHECKS TIMEOUT COMMAND [ARGUMENT]...
#   NAME        the check's CTest test
#   DIR         its evidence directory
#   READ-FIRST  the file of DIR to read first, or journal/ for a container's journal
#   TIMEOUT     the test's TIMEOUT, in seconds
# With --googletest, COMMAND runs a GoogleTest executable, and the test its --gtest_filter names
# is the check, with CHECKS/<test> as its evidence directory and GoogleTest's report of it there
# (gtest.xml); without a filter, as when GoogleTest's CMake module lists the tests, COMMAND runs
# as it is.
# QM_CHECK_SKIPS_WITH may name the evidence directory of a check whose skip skips this one.
set -uo pipefail
# ctest ends without its tests on SIGINT: this check stops when ctest goes.
if [ -z "${QM_CHECK_WATCHED:-}" ]; then
    QM_CHECK_WATCHED=1 exec setpriv --pdeathsig TERM "$0" "$@"
fi
unset QM_CHECK_WATCHED
googletest=
if [ "${1-}" = --googletest ]; then
    googletest=$1
    checks=$2
    timeout=$3
    shift 3
    filter=
    for argument in "$@"; do
        case $argument in --gtest_filter=*) filter=${argument#--gtest_filter=} ;; esac
    done
    [ -n "$filter" ] || exec "$@"
    # A parameterized test's name has slashes.
    set -- "$filter" "$checks/${filter//\//.}" output.log "$timeout" "$@"
fi
name=$1
directory=$2
read_first=$3
timeout=$4
shift 4
here=$(dirname "$(realpath "$0")")
# shellcheck source=leftovers.sh
source "$here/leftovers.sh"

rm -rf "$directory"
mkdir -p "$directory"
needed=${QM_CHECK_SKIPS_WITH:-}
unset QM_CHECK_SKIPS_WITH
if [ -n "$needed" ] && [ -f "$needed/skipped" ]; then
    echo "${needed##*/} skipped: $(cat "$needed/skipped")" | tee "$directory/skipped"
    exit 77
fi

# SIGTERM a grace before the limit, SIGKILL 5 s before it: the grace a tenth of the limit, from
# 10 s to 60 s.
grace=$((timeout / 10))
grace=$((grace < 10 ? 10 : grace > 60 ? 60 : grace))
ends_in=$((timeout - grace - 5))

TMPDIR=$(mktemp -d "/tmp/$(leftover_temporary_prefix)${directory##*/}.XXXXXX")
export TMPDIR
# Open to every user as /tmp is: a check's tool may run as another (reprotest as nobody).
chmod 1777 "$TMPDIR"
[ -z "$googletest" ] || export GTEST_OUTPUT=xml:$directory/gtest.xml
output=$TMPDIR/.output
mkfifo "$output"
# Once ctest has gone, its end of the output is closed: the output still goes to output.log, and
# neither this script nor tee ends of SIGPIPE before the command has ended.
trap '' PIPE
(
    trap '' INT TERM
    exec tee --append --output-error=warn-nopipe "$directory/output.log" <"$output"
) &
tee_pid=$!
# The command's own group, and a session, which the terminal's Ctrl-C does not reach: this script
# passes it on. Signals that this shell ignores are set back for it.
env --default-signal=INT,QUIT,PIPE setsid "$@" >"$output" 2>&1 </dev/null &
command_pid=$!

# Waits up to SECONDS for the command to end; fails if it is still running then.
wait_command() {
    local timer
    sleep "$1" &
    timer=$!
    while kill -0 "$command_pid" 2>/dev/null && kill -0 "$timer" 2>/dev/null; do
        wait -n "$command_pid" "$timer" 2>/dev/null
    done
    kill "$timer" 2>/dev/null
    ! kill -0 "$command_pid" 2>/dev/null
}

# Says it to ctest and in output.log, which is kept when ctest has gone.
say() {
    echo "$*" | tee --append --output-error=warn-nopipe "$directory/output.log"
}

# Ends the command's process group: SIGTERM, and SIGKILL to what of it is left after the grace.
stopped=
stop() {
    trap '' INT TERM HUP
    stopped=$1
    say "test/runner/check.sh: $name: $stopped: SIGTERM to its processes"
    kill -TERM -- "-$command_pid" 2>/dev/null
    local waited=0
    while kill -0 -- "-$command_pid" 2>/dev/null && [ "$waited" -lt $((grace * 10)) ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if kill -0 -- "-$command_pid" 2>/dev/null; then
        say "test/runner/check.sh: $name: still running $grace s later: SIGKILL to its processes"
        kill -KILL -- "-$command_pid" 2>/dev/null
    fi
}
trap 'stop "stopped by a signal"' INT TERM HUP
wait_command "$ends_in" || [ -n "$stopped" ] ||
    stop "not ended $ends_in s after its start, a grace before its time limit of $timeout s"
wait "$command_pid"
status=$?
wait "$tee_pid"
rm -rf --one-file-system "$TMPDIR"
if [ -n "$stopped" ]; then
    status=124
elif [ "$status" -eq 77 ]; then
    tail -n 1 "$directory/output.log" >"$directory/skipped"
    exit 77
elif [ "$status" -eq 0 ]; then
    # GoogleTest's skip ends with status 0, and its reason on the line after "file:line: Skipped".
    if [ -n "$googletest" ] && grep -q '^\[  SKIPPED \] ' "$directory/output.log"; then
        sed -n '/: Skipped$/{n;p;q}' "$directory/output.log" >"$directory/skipped"
    fi
    exit 0
fi

if [ "$read_first" = journal/ ]; then
    read_it="journalctl --directory=$directory/journal"
else
    read_it="less $directory/$read_first"
fi
if [ -n "${QM_TEST_PRESET:-}" ]; then
    again="cd $PWD && ctest --preset $QM_TEST_PRESET"
else
    again="ctest --test-dir $(dirname "$(dirname "$directory")")"
fi
echo "$name failed (status $status)"
echo "  evidence: $directory/"
echo "  read it:  $read_it"
# CTest names a GoogleTest test of a parameter after its value, as GoogleTest's CMake module
# reads it from the executable's list: "Test/0  # GetParam() = 8080" is Test/8080.
test_name=$name
if [ -n "$googletest" ]; then
    # Listed with GTEST_OUTPUT, it would write the list over the test's report.
    listed=$(env -u GTEST_OUTPUT "$@" --gtest_list_tests | sed -n 's/^  //p')
    test_name=${name%%.*}.$(sed -E 's@/[0-9]+[ #]+GetParam\(\) = @/@' <<<"$listed")
fi
# shellcheck disable=SC2001 # each of a class of characters escaped
echo "  again:    $again -R '^$(sed 's/[][\\.*^$+?(){}|]/\\&/g' <<<"$test_name")\$'"
exit "$status"
