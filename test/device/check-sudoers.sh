#!/usr/bin/env bash
# Checks the installed sudoers drop-in: sudo accepts it, it is root's and not writable, and the
# whole policy in it is one rule that lets the service's user run the restart command, with no
# arguments and no password, as root, and nothing else.
# Usage: check-sudoers.sh DROP-IN USER COMMAND
#   USER and COMMAND are the build's own, the service user and the restart script it runs.
set -euo pipefail
dropin=$1
user=$2
command=$3

fail() {
    echo "$dropin: $*" >&2
    exit 1
}

command -v visudo >/dev/null || fail "visudo missing: install the package sudo"

visudo -cf "$dropin" >/dev/null || fail "visudo rejects it"

# sudo skips a drop-in that others may write; the usual mode is 0440.
[ "$(stat -c %a "$dropin")" = 440 ] || fail "mode $(stat -c %a "$dropin"), expected 440"

# cvtsudoers prints the policy in a normal form, comments and layout aside; the empty argument
# list "" forbids any argument.
expected="$user ALL = (root) NOPASSWD: $command \"\""
actual=$(cvtsudoers -f sudoers "$dropin" | sed -e ':a' -e '/\\$/{N;s/\\\n */ /;ba}')
[ "$actual" = "$expected" ] || fail "policy is
$actual
expected exactly
$expected"

echo "$dropin lets $user run $command and nothing else"
