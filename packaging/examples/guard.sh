# The guard, the same in every example: a restart helps only when the fault is on the device's
# own side, and only when a restart can mend it. Its cases, in the order it looks, each with the
# line it writes ("restart-networking: " before each):
#   a tool that the script needs is missing      no restart: this script needs TOOL, which the
#                                                device lacks (on standard error; exits 1)
#   no default route, and every radio of the     no restart: rfkill blocks the radio PHY of LINK
#   device off on purpose, no other link with    (a soft block), which a restart does not lift
#   a carrier                                    (or "the radio of LINK is off: SWITCH" for a
#                                                switch of the manager's own; exits 0)
#   a wireless link that carries nothing: the    restarting: the wireless link LINK is not
#   default route's, or any without one          associated (no carrier) / is associated but not
#                                                authorised (dormant) / is down
#   no IPv4 address                              restarting: the device has no IPv4 address
#   no default route                             restarting: the device has no default route
#   the gateway answers neither ping nor ARP     restarting: the gateway GATEWAY on LINK does not
#                                                answer
#   /etc/resolv.conf names no resolver           restarting: /etc/resolv.conf names no resolver
#   the first resolver answers no lookup of the  restarting: the resolver RESOLVER does not answer
#   broker's name within 4 s
#   the gateway and the resolver answer          no restart: the gateway GATEWAY on LINK answers
#                                                and the resolver RESOLVER ..., so the fault lies
#                                                beyond the device (exits 0)
# A radio that rfkill blocks, by its switch or by `rfkill block`, is off on purpose, and the
# block outlives any restart: nothing here lifts it. A resolver that answers at all, even that the
# name does not exist or that it refuses to look it up, ends the lookup within its time. When the
# gateway and the resolver both answer, the fault lies beyond the device (the broker, its name,
# the site's uplink) and a restart would only take the device off the network; the watchdog tries
# again after its next waiting period. The gateway's look is a ping of up to 8 s, which any reply
# ends, or the ARP request that the ping makes: a Wi-Fi link in power save answers some pings
# only after more than 2 s and loses some of them. Each look and each ip(8) call is bounded by
# timeout (a process that the kernel holds in a stuck driver cannot be ended, and sudo's bound is
# then the last); each deadline is counted on /proc/uptime, as the wall clock of a device without
# a real-time clock is stepped when the network comes back. The look at the radios reads
# /sys/class/net and runs nothing.
broker=@QM_ENDPOINT_HOST@

# A look that cannot be made says nothing of the network: the script stops before it restarts.
for tool in /sbin/ip /bin/ping /usr/bin/getent /usr/bin/timeout /usr/bin/awk /bin/grep /bin/sleep \
    /bin/systemctl $needs; do
    if [ ! -x "$tool" ]; then
        echo "restart-networking: no restart: this script needs $tool, which the device lacks" >&2
        exit 1
    fi
done

bounded_ip() { /usr/bin/timeout 10 /sbin/ip "$@"; }

# Whole seconds since boot.
uptime_seconds() {
    read -r uptime _ </proc/uptime
    echo "${uptime%.*}"
}

# The gateway and link of the default route: "GATEWAY LINK", or nothing without one.
default_route() {
    bounded_ip -4 route show default | /usr/bin/awk '$2 == "via" && $4 == "dev" { print $3, $5; exit }'
}

# The device's wireless links, one word each.
wireless_links() {
    for radio_link in /sys/class/net/*/phy80211; do
        [ -e "$radio_link" ] || continue
        radio_link=${radio_link%/phy80211}
        echo "${radio_link##*/}"
    done
}

# Whether the radio of the wireless LINK is off on purpose; if so, sets why to say which and how.
radio_off() {
    for switch in /sys/class/net/"$1"/phy80211/rfkill*; do
        [ -r "$switch/soft" ] || continue
        read -r soft <"$switch/soft"
        read -r hard <"$switch/hard"
        read -r phy <"/sys/class/net/$1/phy80211/name"
        if [ "$hard" = 1 ]; then
            why="rfkill blocks the radio $phy of $1 (a hard block, its switch), which a restart does not lift"
            return 0
        elif [ "$soft" = 1 ]; then
            why="rfkill blocks the radio $phy of $1 (a soft block), which a restart does not lift"
            return 0
        fi
    done
    # A manager's own switch of its radios, which an example defines where its manager has one.
    if command -v radio_switched_off >/dev/null && switch=$(radio_switched_off "$1"); then
        why="the radio of $1 is off: $switch"
        return 0
    fi
    return 1
}

# The value of the sysfs FILE, or nothing where the kernel has none (a link's carrier while the
# link is down).
sysfs_value() { read -r value 2>/dev/null <"$1" && echo "$value"; }

# What keeps the wireless LINK from carrying anything, in words, or nothing when it may carry.
link_fault() {
    read -r flags <"/sys/class/net/$1/flags"
    read -r operstate <"/sys/class/net/$1/operstate"
    if [ $((flags & 1)) -eq 0 ]; then
        echo "the wireless link $1 is down"
    elif [ "$operstate" = dormant ]; then
        echo "the wireless link $1 is associated but not authorised (dormant)"
    elif [ "$(sysfs_value "/sys/class/net/$1/carrier")" != 1 ]; then
        echo "the wireless link $1 is not associated (no carrier)"
    fi
}

# Whether a link but lo and the wireless ones has a carrier: something that a restart may mend.
other_carrier() {
    for carrier in /sys/class/net/*/carrier; do
        other=${carrier%/carrier}
        [ "${other##*/}" != lo ] && [ ! -e "$other/phy80211" ] &&
            [ "$(sysfs_value "$carrier")" = 1 ] && return 0
    done
    return 1
}

# Whether GATEWAY answers on LINK: a ping, or the ARP request that the ping sends, as the old
# neighbour entry, which may date from before the fault, is dropped first. Any reply within 8 s
# counts, to one of the requests that ping sends each second.
gateway_answers() {
    bounded_ip -4 neigh flush to "$1" dev "$2" 2>/dev/null
    /usr/bin/timeout 10 /bin/ping -n -q -c 1 -w 8 -I "$2" "$1" >/dev/null 2>&1 ||
        bounded_ip -4 neigh show to "$1" dev "$2" | /bin/grep -q -w REACHABLE
}

# Whether the guard holds the restart back; says why in one line either way.
guard_holds_back() {
    route=$(default_route)
    gateway=${route% *}
    link=${route#* }
    resolver=$(/usr/bin/awk '$1 == "nameserver" { print $2; exit }' /etc/resolv.conf 2>/dev/null)
    if [ -z "$route" ]; then
        blocked=
        for wireless in $(wireless_links); do
            if radio_off "$wireless"; then
                blocked=${blocked:-$why}
            elif fault=$(link_fault "$wireless") && [ -n "$fault" ]; then
                echo "restart-networking: restarting: $fault"
                return 1
            fi
        done
        if [ -n "$blocked" ] && ! other_carrier; then
            echo "restart-networking: no restart: $blocked"
            return 0
        fi
    elif [ -e "/sys/class/net/$link/phy80211" ] && fault=$(link_fault "$link") && [ -n "$fault" ]; then
        echo "restart-networking: restarting: $fault"
        return 1
    fi
    if [ -z "$(bounded_ip -4 address show scope global)" ]; then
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
    deadline=$(($(uptime_seconds) + $1))
    until route=$(default_route) && [ -n "$route" ] && gateway_answers "${route% *}" "${route#* }"; do
        if [ "$(uptime_seconds)" -ge "$deadline" ]; then
            echo "restart-networking: no default gateway answered within $1 s of the restart" >&2
            return 1
        fi
        /bin/sleep 1
    done
}

[ "$guard" = off ] || ! guard_holds_back || exit 0
