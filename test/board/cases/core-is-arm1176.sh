# shellcheck shell=sh disable=SC2154 # the helpers and their variables: guest/board/lib.sh
# The guest's core is the devices' ARM1176 and no later one: the kernel reads it as that part, and
# a program with ARMv7 code dies of SIGILL on it while the watchdog runs beside it.
time_bound 300
[ "$(uname -m)" = armv6l ] || fail "the kernel runs on $(uname -m), not armv6l"
grep -q '^CPU part[[:space:]]*: 0xb76$' /proc/cpuinfo ||
    fail "the core is not an ARM1176 (part 0xb76): $(grep '^CPU part' /proc/cpuinfo)"
listen
hosts "127.0.0.1 $endpoint"
start_watchdog
expect_start_lines
await_connection
status=0
armv7-sample || status=$?
read_clock
echo "board: [$now] armv7-sample ended with status $status"
[ "$status" -eq $((128 + 4)) ] || fail "armv7-sample did not die of SIGILL (status 132)"
stop_watchdog
