#!/usr/bin/env bash
# Checks the installed sudoers drop-in: sudo accepts it, it is root's and not writable, and the
# whole policy in it is one rule that lets the service's user run the program's restart command,
# with no arguments and no password, as root, and nothing else.
# Usage: check-sudoers.sh DROP-IN UNIT PROGRAM
set -euo pipefail
dropin=$1
unit=$2
program=$3

fail() {
    echo "$dropin: $*" >&2
    exit 1
}

command -v visudo >/dev/null || fail "visudo missing: install the package sudo"

visudo -cf "$dropin" >/dev/null || fail "visudo rejects it"

# sudo skips a drop-in that others may write; the usual mode is 0440.
[ "$(stat -c %a "$dropin")" = 440 ] || fail "mode $(stat -c %a "$dropin"), expected 440"

user=$(sed -n 's/^User=//p' "$unit")
[ -n "$user" ] || fail "$unit names no User="
# The command as the program runs it, after "sudo -n ".
command=$(grep -a -o 'sudo -n /[^[:space:][:cntrl:]]*' "$program" | sed 's/^sudo -n //' | sort -u)
[ "$(wc -l <<<"$command")" -eq 1 ] && [ -n "$command" ] ||
    fail "expected one sudo command in $program, found: ${command:-none}"

# cvtsudoers prints the policy in a normal form, comments and layout aside; the empty argument
# list "" forbids any argument.
expected="$user ALL = (root) NOPASSWD: $command \"\""
actual=$(cvtsudoers -f sudoers "$dropin" | sed -e ':a' -e '/\\$/{N;s/\\\n */ /;ba}')
[ "$actual" = "$expected" ] || fail "policy is
$actual
expected exactly
$expected"

echo "$dropin lets $user run $command and nothing else"
