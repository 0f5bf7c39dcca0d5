# shellcheck shell=sh disable=SC2154 # the helpers and their variables: guest/board/lib.sh
# The endpoint refuses: a failure line a minute, with musl's text for the refusal; the restart
# through sudo, as the service user and with exactly its two arguments, on the sixth failing probe,
# more than 300 s after start; the next one five failing probes later, more than 300 s after that.
time_bound 900
hosts "127.0.0.1 $endpoint"
refused="Connection: connection failed: $(c-library-texts error ECONNREFUSED)"
start_watchdog
expect_start_lines
for _ in 1 2 3 4 5 6; do
    expect_line "$refused"
done
expect_line "$restart_line"
first_restart=$line_time
more_than_apart "$started_at" "$first_restart" 300 || fail "the first restart within 300 s of start"
for _ in 1 2 3 4 5; do
    expect_line "$refused"
done
expect_line "$restart_line"
more_than_apart "$first_restart" "$line_time" 300 || fail "the second restart within 300 s of the first"
stop_watchdog
