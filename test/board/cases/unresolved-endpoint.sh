# shellcheck shell=sh disable=SC2154 # the helpers and their variables: guest/board/lib.sh
# The endpoint's name resolves nowhere: the hosts file lacks it and no name server answers. The
# failure line carries musl's text for that lookup, as c-library-texts gets it in this guest.
time_bound 300
hosts "127.0.0.1 elsewhere.test"
unresolved="Connection: getaddrinfo failed: $(c-library-texts resolve "$endpoint")"
start_watchdog
expect_start_lines
expect_line "$unresolved"
stop_watchdog
