# shellcheck shell=bash disable=SC2034,SC2154 # names from service-lib.sh, and for the scripts that source this
# Sourced by the tests that take the device's network away and watch the restart script: the
# cloud side, a network namespace of its own joined to the device's side by a veth pair, with
# documentation addresses, where dnsmasq hands out the device's lease and answers the broker's
# name and a listener takes port 443; nothing leaves the testbed. Needs service-lib.sh.

link=qm0
cloud=cloud
cloud_link=cloud0
# The cloud's one address: the broker, its name server, its DHCP server and the device's router.
cloud_address=192.0.2.1
examples=/usr/share/doc/$name/examples
endpoint=$(dpkg-query -W -f '${Description}' "$name" | tr '\n' ' ' |
    sed -n 's/.* message-broker endpoint \([^ ]*\) .*/\1/p')
[ -n "$endpoint" ] || fail "no endpoint in the description of $name"
in_cloud=(systemd-run --quiet --collect -p "NetworkNamespacePath=/run/netns/$cloud")

# The cloud side, its daemons run by systemd in its namespace.
cloud_up() {
    ip netns add "$cloud"
    ip link add "$link" type veth peer name "$cloud_link" netns "$cloud"
    cloud_services_up
}

# The cloud's address on its link, which is in its namespace already, its name and DHCP server and
# its listener.
cloud_services_up() {
    ip -n "$cloud" address add "$cloud_address/24" dev "$cloud_link"
    ip -n "$cloud" link set lo up
    ip -n "$cloud" link set "$cloud_link" up
    cloud_dns_server --dhcp-option=option:dns-server,"$cloud_address" \
        --host-record="$endpoint,$cloud_address" --interface="$cloud_link"
    cloud_listener_up
}

# (Re)starts the cloud's dnsmasq, which hands out the device's lease, with the options given for
# its name service and where it listens; the leases it gave stay.
cloud_dns_server() {
    systemctl stop qm-cloud-dnsmasq.service 2>/dev/null || true
    "${in_cloud[@]}" --unit=qm-cloud-dnsmasq dnsmasq --keep-in-foreground --log-facility=- \
        --log-queries --no-resolv --no-hosts --bind-interfaces --dhcp-authoritative \
        --dhcp-range=192.0.2.100,192.0.2.199,1h --dhcp-option=option:router,"$cloud_address" \
        --dhcp-leasefile=/run/qm-cloud-dnsmasq.leases "$@"
}

cloud_listener_up() {
    "${in_cloud[@]}" --unit=qm-cloud-listener socat -d -d -u \
        "TCP-LISTEN:443,bind=$cloud_address,reuseaddr,fork" OPEN:/dev/null
}

# The connections that reached the listener.
connections() {
    journalctl --no-pager -o cat -u qm-cloud-listener.service | grep -c 'accepting connection from' ||
        true
}
# The restart script's runs: sudo's own line in the journal for each command it ran for the
# service's user since the current run of the service started. By what the line itself says and
# when journald had it: sudo may have exited before journald reads its line, which then has none
# of the unit's fields, nor sudo's _COMM.
restarts() {
    local started
    started=$(systemctl show -P ExecMainStartTimestampMonotonic "$unit")
    journalctl --no-pager --boot -o export --output-fields=MESSAGE SYSLOG_IDENTIFIER=sudo |
        awk -v started="$started" -v command="^MESSAGE= *$user : .*; COMMAND=$restart_script\$" '
            /^__MONOTONIC_TIMESTAMP=/ { at = substr($0, 23) + 0 }
            $0 ~ command && at >= started + 0 { runs++ }
            END { print runs + 0 }'
}
failures() {
    service_output | grep -c '^Connection: ' || true
}
device_address() {
    ip -4 -o address show dev "$link" | awk '{ print $4 }'
}
has_address() { [ -n "$(device_address)" ]; }
reached() { [ "$(connections)" -gt "$1" ]; }

# Waits until the command given succeeds, for the seconds given; fails saying what it waited for.
interval=0.2
wait_until() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "not $what within ${seconds}s; the service's lines:
$(service_output)
the journal's last lines:
$(journalctl --no-pager --since=-10min | tail -60)"
        sleep "$interval"
    done
}
