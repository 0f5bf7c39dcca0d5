# shellcheck shell=sh disable=SC3045 # busybox's read takes a time-out (-t)
# What the board's cases share, sourced before each case in the shell that runs it (busybox sh).
# A case sets up the guest's network and hosts file, starts the device program as the service user
# and reads its output line by line, each line stamped with the guest's time since boot; the first
# thing not as expected ends the case with "board: FAIL:" and what it saw, and so does any command
# that fails. Every time here is the guest's own: QEMU advances its clock by the guest's
# instructions and skips its idle time.

# The endpoint's host name built into the device program, from the host.
# shellcheck disable=SC1091 # written by run-case.sh
. /board/settings

# Guest seconds that any awaited event may take: the watchdog probes once a minute, and a name
# lookup that no name server answers takes musl 5 s.
patience=70

# shellcheck disable=SC2034 # for the cases
restart_line="sudo as uid $(id -u qm-watchdog): [-n] [/usr/share/quillmoor/qm-network/restart-networking]"

# Ends the case, which failed for the reason given; the mark tells the guest's init that the
# reason is said.
fail() {
    echo "board: FAIL: $*"
    : >/tmp/failed
    exit 1
}

# Every wait of a case has its bound; this one ends a case that hangs all the same, $1 s of guest
# time from here: 1800 s from the case's start, unless the case gives its own.
time_bound() {
    [ -z "${keeper:-}" ] || kill "$keeper"
    (
        sleep "$1"
        echo "board: FAIL: the case did not end within $1 s of guest time"
        reboot -f
    ) &
    keeper=$!
}
time_bound 1800

# Sets $now to the guest's time since boot, in seconds, without starting a process that the
# time would then include.
read_clock() { read -r now _ </proc/uptime; }

# Whether more than $3 seconds of guest time lie between the times $1 and $2.
more_than_apart() {
    awk -v from="$1" -v to="$2" -v seconds="$3" 'BEGIN { exit !(to - from > seconds) }'
}

# Waits at most $patience s until the command $2... succeeds, which shows what $1 says. The
# commands it is given read files with the shell's own builtins: a check that started programs
# would keep the guest busy, where an idle guest's time passes at once.
await() {
    what=$1
    shift
    tries=$((patience * 20))
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || fail "not seen within $patience s: $what"
        usleep 50000
    done
    read_clock
    echo "board: [$now] seen: $what"
}

# Whether /proc/net/$1 (tcp or tcp6) has a socket whose local address, remote address and state,
# as that file writes them, match the pattern $2.
tcp_socket() {
    while read -r _ local remote state _; do
        # shellcheck disable=SC2254 # $2 is a pattern
        case "$local $remote $state" in
        $2) return 0 ;;
        esac
    done <"/proc/net/$1"
    return 1
}

# Whether process $1 waits in ppoll (system call 336, or 414 with 64-bit time) for no descriptor:
# the watchdog's minute's sleep.
asleep() {
    read -r call descriptors count _ <"/proc/$1/syscall" || return 1
    case "$call $descriptors $count" in
    "336 0x0 0x0" | "414 0x0 0x0") return 0 ;;
    *) return 1 ;;
    esac
}

# Whether process $1, a child of the case's shell, has ended: a zombie, or gone once the shell
# has collected its status for wait, as it does when it waits for any other child.
exited() {
    [ ! -e "/proc/$1" ] || { read -r _ _ state _ <"/proc/$1/stat" && [ "$state" = Z ]; }
}

hosts() { echo "$1" >/etc/hosts; }

# Listens on port 443 of every address, and writes a line to the FIFO that await_connection reads
# for each connection it accepts. Returns once it listens.
listen() {
    mkfifo /tmp/connections
    # Opened for reading and writing, so that neither this shell nor a writer waits on the other.
    exec 4<>/tmp/connections
    # busybox's nc listens on IPv6, and takes IPv4 connections there too.
    nc -ll -p 443 -e /board/connected &
    await "the endpoint listening" tcp_socket tcp6 "*:01BB *:0000 0A"
}

await_connection() {
    read -r -t "$patience" _ <&4 || fail "the endpoint accepted no connection within $patience s"
    read_clock
    echo "board: [$now] the endpoint accepted a connection"
}

# Starts the device program as its service user, as the device's unit does, with its standard
# output into the FIFO that expect_line reads and its standard error into a file. Its process id
# goes to $watchdog.
start_watchdog() {
    mkfifo /tmp/watchdog-output
    su -s /bin/sh qm-watchdog -c 'exec /usr/sbin/qm-connectivity-watchdog' \
        >/tmp/watchdog-output 2>/tmp/watchdog-errors &
    watchdog=$!
    exec 3</tmp/watchdog-output
}

# Reads the watchdog's next line, stamps it with the guest's time ($line_time) and checks that it
# reads $1.
expect_line() {
    IFS= read -r -t "$patience" line <&3 ||
        fail "expected \"$1\", but the watchdog wrote no line within $patience s, or ended"
    read_clock
    line_time=$now
    echo "board: [$line_time] $line"
    [ "$line" = "$1" ] || fail "expected \"$1\""
}

# The start lines; the guest time of the first goes to $started_at.
expect_start_lines() {
    expect_line "Main: starting..."
    # shellcheck disable=SC2034 # for the cases
    started_at=$line_time
    expect_line "LogLevel: setting loglevel 'info' (was 'debug')"
    expect_line "Main: running..."
}

# Stops the watchdog with SIGTERM and checks that it writes the lines $@, then the shutdown lines
# and nothing more, and exits with status 0 within a second of the signal, with nothing written
# to its standard error.
stop_watchdog() {
    read_clock
    stopped_at=$now
    echo "board: [$stopped_at] SIGTERM to the watchdog"
    kill -TERM "$watchdog"
    for expected in "$@" "Main: shutting down..." "Main: goodbye! :)"; do
        expect_line "$expected"
    done
    if IFS= read -r -t "$patience" line <&3; then
        fail "a line after the goodbye: $line"
    fi
    await "the watchdog's exit" exited "$watchdog"
    status=0
    wait "$watchdog" || status=$?
    read_clock
    ended_at=$now
    echo "board: [$ended_at] the watchdog ended with status $status"
    [ "$status" -eq 0 ] || fail "exit status $status, not 0"
    ! more_than_apart "$stopped_at" "$ended_at" 1 ||
        fail "the watchdog ended more than a second after the signal"
    [ ! -s /tmp/watchdog-errors ] || fail "on standard error: $(cat /tmp/watchdog-errors)"
}
