# shellcheck shell=sh disable=SC2154,SC3045 # guest/board/lib.sh: the helpers, their variables; busybox read -t
# A DNS filter's answer, 0.0.0.0, for the endpoint's name, with the board's own port 443 open: the
# probe fails without reaching that listener, and after the sixth failure networking restarts.
time_bound 600
listen
hosts "0.0.0.0 $endpoint"
this_machine="Connection: connection failed: resolved to 0.0.0.0, an address of this machine, not the broker's"
start_watchdog
expect_start_lines
for _ in 1 2 3 4 5 6; do
    expect_line "$this_machine"
done
expect_line "$restart_line"
more_than_apart "$started_at" "$line_time" 300 || fail "the first restart within 300 s of start"
stop_watchdog
# Any connection to the listener would have been told long before the sixth probe's line.
if read -r -t 1 _ <&4; then
    fail "a probe reached the board's own listener"
fi
