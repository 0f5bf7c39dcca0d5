# shellcheck shell=bash disable=SC2034 # the names are for the scripts that source this
# Sourced by the package's tests, and by the project's own scenarios under systemd
# (test/package/inside.sh): the service's names, its lines in the journal, and the checks that
# both make.

name=qm-connectivity-watchdog
unit=$name.service
user=qm-watchdog
restart_script=/usr/share/quillmoor/qm-network/restart-networking
dropin_dir=/etc/systemd/system/$unit.d
# Generous, for a loaded machine; the checks wait for what they can see and go on at once.
wait_seconds=30

fail() {
    echo "${0##*/}: $*" >&2
    exit 1
}

# The journal's stream of the service's standard output in the run INVOCATION, whose main process
# was PID: its ID, once the run's first line is in the journal, for at most wait_seconds. journald
# attaches the unit's fields (_SYSTEMD_INVOCATION_ID, _SYSTEMD_UNIT) to a line from what it knows
# of the writer as it reads the line, and to a line that it reads after the process has exited it
# may attach none; the stream's ID and the _PID of the process that the stream is of it attaches
# to every line. The first line of a run it reads while the process runs.
run_stream() {
    local invocation=$1 pid=$2 entries follower stream
    exec {entries}< <(exec timeout "$wait_seconds" journalctl --no-pager -o export \
        --output-fields=_STREAM_ID --follow --lines=all _SYSTEMD_INVOCATION_ID="$invocation" \
        _PID="$pid" _TRANSPORT=stdout)
    follower=$!
    stream=$(sed -n 's/^_STREAM_ID=//p; T; q' <&"$entries")
    kill "$follower" 2>/dev/null || true
    exec {entries}<&-
    [ -n "$stream" ] && echo "$stream"
}

# The stream of the current run of the service, or of the last one once it has stopped.
current_stream() {
    run_stream "$(systemctl show -P InvocationID "$unit")" "$(systemctl show -P ExecMainPID "$unit")"
}

# The watchdog's own lines of the current run of the service, which it writes to standard
# output; so do the commands it runs.
service_output() {
    local stream
    stream=$(current_stream) || return 0
    journalctl --no-pager -o cat _STREAM_ID="$stream"
}

# Follows the journal's lines that match the journalctl MATCHES, those there already first and
# then each as journald writes it, until one is exactly LINE, for at most SECONDS; tells whether
# one was. It waits on the journal rather than reading it again at an interval: in a virtual
# machine whose clock skips the time in which it is idle, the wait then costs nothing while no
# line comes, where each reading would be work of the emulated core.
journal_shows() {
    local line=$1 seconds=$2 lines follower status=0
    shift 2
    exec {lines}< <(exec timeout "$seconds" journalctl --no-pager -o cat --follow --lines=all "$@")
    follower=$!
    grep -m 1 -xqF -- "$line" <&"$lines" || status=$?
    kill "$follower" 2>/dev/null || true
    exec {lines}<&-
    return "$status"
}

# Waits until a line of the current run is exactly the one given, for wait_seconds or the seconds
# given.
wait_for_line() {
    local line=$1
    local seconds=${2:-$wait_seconds}
    local stream
    stream=$(current_stream) || fail "no line of the current run of $unit within ${wait_seconds}s"
    journal_shows "$line" "$seconds" _STREAM_ID="$stream" ||
        fail "no line '$line' from the service within ${seconds}s; its lines were:
$(service_output)"
}

# The service runs, and the first lines of its current run are the watchdog's start lines.
expect_started() {
    [ "$(systemctl is-active "$unit")" = active ] || fail "$unit is $(systemctl is-active "$unit"):
$(systemctl status --no-pager "$unit" 2>&1 | tail -5)"
    wait_for_line "Main: running..."
    # The run's process's own first lines: journald takes a line's run from the unit as it reads
    # the line, and may put the last lines of the run that a restart ended under this one too.
    local first expected invocation pid
    invocation=$(systemctl show -P InvocationID "$unit")
    pid=$(systemctl show -P MainPID "$unit")
    first=$(watchdog_lines "$invocation" "$pid" | sed -n 1,3p)
    expected="Main: starting...
LogLevel: setting loglevel 'info' (was 'debug')
Main: running..."
    [ "$first" = "$expected" ] || fail "the run of $unit began with
$first
instead of
$expected"
}

# Puts the file SOURCE where the device's restart script goes, root's and mode 0755, in the
# directory the package made for it, as a device maker would. A script that stood there already is
# kept aside, and remove_restart_script puts it back: a test that puts a script there leaves the
# testbed as it found it.
install_restart_script() {
    [ -d "${restart_script%/*}" ] || fail "no directory ${restart_script%/*}, which the package owns"
    [ ! -e "$restart_script" ] || mv "$restart_script" "$restart_script.kept-by-test"
    install -o root -g root -m 0755 "$1" "$restart_script"
}

remove_restart_script() {
    rm -f "$restart_script"
    [ ! -e "$restart_script.kept-by-test" ] || mv "$restart_script.kept-by-test" "$restart_script"
}

# The device's restart script, standing in: it says who ran it with how many arguments, and on a
# line of its own the umask it runs with and the mode of a file it creates, in /run, which the
# service's sandbox leaves writable, as a script that rewrites the resolver's configuration would.
install_stand_in_restart_script() {
    local stand_in
    stand_in=$(mktemp)
    cat >"$stand_in" <<'SCRIPT'
#!/bin/sh
echo "restart-networking: uid $(id -u), $# arguments"
file=/run/restart-networking-stand-in.$$
: >"$file"
echo "restart-networking: umask $(umask), a new file gets mode $(stat -c %04a "$file")"
rm -f "$file"
SCRIPT
    install_restart_script "$stand_in"
    rm -f "$stand_in"
}

# The service's clocks run RATE times fast where libfaketime reaches the program, a dynamic one,
# from its next start on; service_clock_restore puts them back.
speed_up_clock() {
    local rate=$1 faketime
    faketime=$(dpkg -L libfaketime | grep '/libfaketime\.so\.1$')
    mkdir -p "$dropin_dir"
    cat >"$dropin_dir/faketime.conf" <<CONF
[Service]
Environment=LD_PRELOAD=$faketime "FAKETIME=+0 x$rate" FAKETIME_DONT_FAKE_MONOTONIC=0
CONF
    systemctl daemon-reload
}

# Restarts the service with its clocks twenty times fast, or RATE times (a divisor of 60), and
# sets minute to the real seconds of the service's minute: 3, or 60 / RATE. It fails where libfaketime does not reach a dynamically linked program.
# The static device program libfaketime cannot reach: that one runs on the testbed's own clock
# (minute 60), which in a virtual machine whose time follows the count of its instructions
# (qemu's -icount with sleep=off) skips the waits.
restart_service_fast() {
    local rate=${1:-20}
    speed_up_clock "$rate"
    systemctl restart "$unit"
    expect_started
    minute=$((60 / rate))
    local maps
    maps=$(cat "/proc/$(systemctl show -P MainPID "$unit")/maps")
    grep -qF /libfaketime <<<"$maps" && return
    # A program that the dynamic loader started, libfaketime must reach: its minutes on the
    # testbed's clock would take an hour of the test's time.
    ! grep -qF /ld-linux <<<"$maps" || fail "libfaketime does not reach the dynamically linked" \
        "program; the unit's environment: $(systemctl show -P Environment "$unit")"
    echo "libfaketime does not reach the static program: its minutes pass on the testbed's clock"
    minute=60
    service_clock_restore
    expect_started
}

# The service runs on the testbed's own clock again, restarted.
service_clock_restore() {
    rm -rf "$dropin_dir"
    systemctl daemon-reload
    systemctl restart "$unit"
}

# The watchdog's own lines of the run INVOCATION, whose main process was PID.
watchdog_lines() {
    local stream
    stream=$(run_stream "$1" "$2") || return 0
    journalctl --no-pager -o cat _STREAM_ID="$stream" _PID="$2"
}

# The watchdog's own last line of the run INVOCATION, once it has stopped, is its goodbye. Its
# own: what the commands it runs write (the shell's "Hangup" of a restart that sudo ended) may
# reach the journal after it. journald may still be reading the stream when the stop returns.
expect_goodbye() {
    local invocation=$1 pid stream last
    pid=$(systemctl show -P ExecMainPID "$unit")
    stream=$(run_stream "$invocation" "$pid") ||
        fail "no line of the run $invocation of $unit in the journal"
    journal_shows 'Main: goodbye! :)' "$wait_seconds" _STREAM_ID="$stream" _PID="$pid" ||
        fail "no goodbye from the watchdog in the journal; its lines were:
$(watchdog_lines "$invocation" "$pid")"
    last=$(watchdog_lines "$invocation" "$pid" | tail -n 1)
    [ "$last" = "Main: goodbye! :)" ] || fail "the watchdog's last line after the stop is '$last'"
}

# The calls that wait (a sleep, a poll, a connect, a read from a socket, a child's end, ...) of
# strace's record of a process on standard input, as strace names them on amd64 and on armhf
# (the _time64 ones), and such a wait that a signal interrupted and the kernel resumed
# (restart_syscall); a poll with no time to wait, as the watchdog's look whether its output takes
# a line, waits for nothing.
waiting_calls() {
    local waits='(nanosleep|clock_nanosleep|ppoll|poll|select|_newselect|pselect6|epoll_wait|epoll_pwait|epoll_pwait2|connect|accept|accept4|recvfrom|recvmsg|wait4|waitid|pause|rt_sigsuspend|rt_sigtimedwait|futex)(_time64)?'
    grep -E "^$waits\\(|^restart_syscall\\(<\\.\\.\\. resuming interrupted $waits " |
        grep -v -E '^poll\(.*, 0\) += |^ppoll(_time64)?\(.*, \{tv_sec=0, tv_nsec=0\}, ' || true
}

# Processes that run as the service user.
processes_of_user() {
    local uid status
    uid=$(id -u "$user")
    for status in /proc/[0-9]*/status; do
        awk -v uid="$uid" '$1 == "Uid:" && $2 == uid { found = 1 } END { exit !found }' \
            "$status" 2>/dev/null && echo "${status%/status}"
    done
    return 0
}

# Runs dpkg with the ACTION given on the package; fails if it fails, or writes anything but that
# it leaves the restart script's directory, which it must while the device's script stands there,
# or if the script does not stand there after it as before.
dpkg_keeps_the_script() {
    local action=$1 had_script=false errors kept
    kept="dpkg: warning: while removing $name, directory '${restart_script%/*}' not empty so not removed"
    [ ! -e "$restart_script" ] || had_script=true
    errors=$(dpkg "$action" "$name" 2>&1 >/dev/null) || fail "dpkg $action $name failed: $errors"
    if $had_script; then
        [ -e "$restart_script" ] || fail "dpkg $action $name took the device's restart script"
        errors=$(grep -vxF "$kept" <<<"$errors" || true)
    fi
    [ -z "$errors" ] || fail "dpkg $action $name wrote: $errors"
}

# Removing the package stops the service and leaves no process of its user.
check_remove() {
    dpkg_keeps_the_script --remove
    [ "$(systemctl is-active "$unit")" != active ] || fail "$unit is still active after removal"
    local left
    left=$(processes_of_user)
    [ -z "$left" ] || fail "processes of $user are left after removal: $left"
}

# Purging the package removes the sudo rule and what systemd kept of the unit's enablement, and
# leaves the system user, as Debian's system users stay, whom sudo then refuses the restart
# script. A script must stand there (install_stand_in_restart_script), for sudo to refuse it.
check_purge() {
    dpkg_keeps_the_script --purge
    local leftover
    for leftover in "/etc/sudoers.d/$name" \
        "/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also" \
        "/etc/systemd/system/multi-user.target.wants/$unit" \
        "/var/lib/systemd/deb-systemd-helper-masked/$unit"; do
        [ ! -e "$leftover" ] || fail "$leftover is left after purge"
    done
    getent passwd "$user" >/dev/null || fail "the system user $user is gone after purge"
    local status=0 answer
    answer=$(runuser -u "$user" -- sudo -n "$restart_script" 2>&1) || status=$?
    [ "$status" -eq 1 ] && [ "$answer" = "sudo: a password is required" ] ||
        fail "sudo did not refuse $user the restart script after purge: status $status, '$answer'"
}
