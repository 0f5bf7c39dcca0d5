#!/bin/sh
# ctest shows nothing of a test that passes, so the board cases each leave their summary line (the
# guest's kernel and machine, its time and the wall-clock time) in their work directory, and
# ctest runs this before its tests, to forget those of earlier runs, and after them, to print
# those of the cases that ran.
# Usage: summaries.sh forget|print <the directory of the cases' work directories, Board.<case>>
set -eu
case "$1" in
forget) rm -f "$2"/Board.*/summary ;;
print)
    for summary in "$2"/Board.*/summary; do
        [ ! -e "$summary" ] || cat "$summary"
    done
    ;;
esac
