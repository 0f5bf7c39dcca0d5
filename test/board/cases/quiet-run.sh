# shellcheck shell=sh disable=SC2154 # the helpers and their variables: guest/board/lib.sh
# The endpoint up: six probes a minute apart connect, past the five minutes after which failing
# ones would restart networking, and the watchdog writes nothing but its start and shutdown lines.
time_bound 600
listen
hosts "127.0.0.1 $endpoint"
start_watchdog
expect_start_lines
for _ in 1 2 3 4 5 6; do
    await_connection
done
stop_watchdog
