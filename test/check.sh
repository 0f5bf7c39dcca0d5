#!/usr/bin/env bash
# Runs one check of the test command as a CTest test: its command, in an evidence directory made
# anew, its output kept there too (output.log). A check that fails ends its output, which ctest
# shows, with where its evidence is, the command that reads it first and the one that runs it
# again; a check that skips (status 77) leaves its reason, its last line, in DIR/skipped, for the
# checks that need what it makes.
# Usage: test/check.sh NAME DIR READ-FIRST COMMAND [ARGUMENT]...
#   NAME        the check's CTest test
#   DIR         its evidence directory
#   READ-FIRST  the file of DIR to read first, or journal/ for a container's journal
set -uo pipefail
name=$1
directory=$2
read_first=$3
shift 3
rm -rf "$directory"
mkdir -p "$directory"
"$@" 2>&1 | tee "$directory/output.log"
status=${PIPESTATUS[0]}
case "$status" in
0) ;;
77) tail -n 1 "$directory/output.log" >"$directory/skipped" ;;
*)
    if [ "$read_first" = journal/ ]; then
        read_it="journalctl --directory=$directory/journal"
    else
        read_it="less $directory/$read_first"
    fi
    echo "$name failed (status $status)"
    echo "  evidence: $directory/"
    echo "  read it:  $read_it"
    echo "  again:    cd $PWD && ctest --preset all -R '^$name\$'"
    ;;
esac
exit "$status"
