#!/usr/bin/env bash
# Checks the installed sudoers drop-in: sudo accepts it, it is root's and not writable, and the
# whole policy in it is one rule that lets the service's user run the restart command, with no
# arguments and no password, as root, and nothing else, and for that command alone a time-out and
# the umask 0022, whatever the service's umask.
# Usage: check-sudoers.sh DROP-IN USER COMMAND TIMEOUT
#   USER, COMMAND and TIMEOUT are the build's own: the service user, the restart script it runs
#   and the seconds after which sudo ends that script.
set -euo pipefail
dropin=$1
user=$2
command=$3
timeout=$4

fail() {
    echo "$dropin: $*" >&2
    exit 1
}

# visudo is in /usr/sbin, which the PATH of a user other than root leaves out on Debian.
PATH=$PATH:/usr/sbin:/sbin
command -v visudo >/dev/null || fail "visudo missing: install the package sudo"

visudo -cf "$dropin" >/dev/null || fail "visudo rejects it"

# sudo skips a drop-in that others may write; the usual mode is 0440.
[ "$(stat -c %a "$dropin")" = 440 ] || fail "mode $(stat -c %a "$dropin"), expected 440"

# cvtsudoers prints the policy in a normal form, comments and layout aside; the empty argument
# list "" forbids any argument. The Defaults entries, which it prints first, name the command, so
# they bound no other and set no other's umask.
expected="Defaults!$command command_timeout=$timeout
Defaults!$command umask=0022, umask_override
$user ALL = (root) NOPASSWD: $command \"\""
actual=$(cvtsudoers -f sudoers "$dropin" | sed -e ':a' -e '/\\$/{N;s/\\\n */ /;ba}' -e '/^$/d')
[ "$actual" = "$expected" ] || fail "policy is
$actual
expected exactly
$expected"

echo "$dropin lets $user run $command and nothing else, for at most $timeout seconds," \
    "with umask 0022"
