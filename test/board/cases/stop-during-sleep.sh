# shellcheck shell=sh disable=SC2154 # the helpers and their variables: guest/board/lib.sh
# A stop while the watchdog sleeps out the minute after a successful probe ends the sleep at once.
time_bound 300
listen
hosts "127.0.0.1 $endpoint"
start_watchdog
expect_start_lines
await_connection
await "the watchdog asleep" asleep "$watchdog"
stop_watchdog
