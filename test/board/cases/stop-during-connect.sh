# shellcheck shell=sh disable=SC2154 # the helpers and their variables: guest/board/lib.sh
# A stop while a connect waits for an answer that never comes ends the connect at once, reported
# with musl's text for EINTR. Packets to 192.0.2.0/24 go to the loopback device, which answers none.
time_bound 300
ip route add 192.0.2.0/24 dev lo
hosts "192.0.2.1 $endpoint"
interrupted="Connection: connection failed: $(c-library-texts error EINTR)"
start_watchdog
expect_start_lines
await "a connect to 192.0.2.1 port 443 waiting for its answer" tcp_socket tcp "* 010200C0:01BB 02"
stop_watchdog "$interrupted"
