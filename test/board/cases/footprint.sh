# shellcheck shell=sh disable=SC2154 # the helpers and their variables: guest/board/lib.sh
# The device program's memory on the devices' own board: with the endpoint up, after three probes,
# the kernel's high-water mark of its resident memory (VmHWM) and its resident memory now (VmRSS),
# each printed in the record, where docs/footprint.md takes them from. The bound is some twice
# what it takes, so that a change that makes it grow by much fails here.
bound_kib=200
time_bound 600
listen
hosts "127.0.0.1 $endpoint"
start_watchdog
expect_start_lines
for _ in 1 2 3; do
    await_connection
done
# The service user's shell execs the program: its process is the one started.
read -r name <"/proc/$watchdog/comm"
[ "$name" = qm-connectivity ] || fail "process $watchdog is $name, not the watchdog"
hwm=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$watchdog/status")
rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$watchdog/status")
echo "board: footprint: VmHWM $hwm KiB, VmRSS $rss KiB after three probes (bound $bound_kib KiB)"
[ "$hwm" -le "$bound_kib" ] || fail "the watchdog's resident memory peaked at $hwm KiB, over $bound_kib KiB"
stop_watchdog
