# The guard, the same in every example: a restart helps only when the fault is on the device's
# own side. That is when the device has no IPv4 address or no default route, when its default
# gateway does not answer (neither a ping nor, for a gateway that drops pings, the ARP request
# that the ping makes), or when the first resolver of /etc/resolv.conf does not answer a lookup
# of the broker's name within 4 s. A resolver that answers at all, even that the name does not
# exist or that it refuses to look it up, ends the lookup within that time. When the gateway and
# the resolver both answer, the fault lies beyond the device (the broker, its name, the site's
# uplink) and a restart would only take the device off the network: the script then writes one
# line saying so and exits 0, and the watchdog tries again after its next waiting period. Each
# look is bounded by timeout; it uses ip (iproute2), ping (iputils-ping), getent (libc-bin),
# timeout (coreutils), awk and grep, all of a Debian or Raspberry Pi OS base system.
broker=@QM_ENDPOINT_HOST@

# The gateway and link of the default route: "GATEWAY LINK", or nothing without one.
default_route() {
    /sbin/ip -4 route show default | /usr/bin/awk '$2 == "via" && $4 == "dev" { print $3, $5; exit }'
}

# Whether GATEWAY answers on LINK: a ping, or the ARP request that the ping sends, as the old
# neighbour entry, which may date from before the fault, is dropped first.
gateway_answers() {
    /sbin/ip -4 neigh flush to "$1" dev "$2" 2>/dev/null
    /usr/bin/timeout 3 /bin/ping -n -q -c 1 -W 2 -I "$2" "$1" >/dev/null 2>&1 ||
        /sbin/ip -4 neigh show to "$1" dev "$2" | /bin/grep -q -w REACHABLE
}

# Whether the guard holds the restart back; says why in one line either way.
guard_holds_back() {
    route=$(default_route)
    gateway=${route% *}
    link=${route#* }
    resolver=$(/usr/bin/awk '$1 == "nameserver" { print $2; exit }' /etc/resolv.conf 2>/dev/null)
    if [ -z "$(/sbin/ip -4 address show scope global)" ]; then
        echo "restart-networking: restarting: the device has no IPv4 address"
    elif [ -z "$route" ]; then
        echo "restart-networking: restarting: the device has no default route"
    elif ! gateway_answers "$gateway" "$link"; then
        echo "restart-networking: restarting: the gateway $gateway on $link does not answer"
    elif [ -z "$resolver" ]; then
        echo "restart-networking: restarting: /etc/resolv.conf names no resolver"
    else
        # One try of 5 s a resolver, whatever resolv.conf says, so that only a lookup no resolver
        # answered is still running when timeout ends it after 4 s.
        status=0
        RES_OPTIONS="timeout:5 attempts:1" /usr/bin/timeout 4 /usr/bin/getent ahostsv4 "$broker" \
            >/dev/null 2>&1 || status=$?
        case $status in
        124)
            echo "restart-networking: restarting: the resolver $resolver does not answer"
            return 1
            ;;
        0) answer="gives the address of $broker" ;;
        *) answer="answers, with no address for $broker" ;;
        esac
        echo "restart-networking: no restart: the gateway $gateway on $link answers and the" \
            "resolver $resolver $answer, so the fault lies beyond the device"
        return 0
    fi
    return 1
}

# Waits, at most some SECONDS more, until a default route's gateway answers; fails saying so. A
# route that a manager keeps over its restart counts once its gateway answers.
wait_for_gateway() {
    deadline=$(($(/bin/date +%s) + $1))
    until route=$(default_route) && [ -n "$route" ] && gateway_answers "${route% *}" "${route#* }"; do
        if [ "$(/bin/date +%s)" -ge "$deadline" ]; then
            echo "restart-networking: no default gateway answered within $1 s of the restart" >&2
            return 1
        fi
        /bin/sleep 1
    done
}

[ "$guard" = off ] || ! guard_holds_back || exit 0
