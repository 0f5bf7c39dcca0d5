# shellcheck shell=bash disable=SC2034,SC2154 # names from service-lib.sh and cloud-lib.sh, and for the scripts that source this
# Sourced by the tests on a simulated radio, after cloud-lib.sh: two radios of mac80211_hwsim, the
# access point's moved into the cloud's namespace, where hostapd runs it with WPA2-PSK beside the
# cloud's DHCP server, resolver and listener; the station's stays with the device, wlan0, which
# the network manager under test associates. The scans are kept to the two channels the access
# point uses, so that an association takes a second rather than a sweep of the band.

link=wlan0
cloud_link=wlan1
ssid=qm-test
passphrase=qm-test-passphrase
# The channels the access point uses, and their frequencies, the only ones the station scans.
first_channel=1
second_channel=6
scan_frequencies="2412 2437"
hostapd_conf=/run/qm-cloud-hostapd.conf

# The two radios, the access point's in the cloud's namespace and running on CHANNEL, and the
# cloud's daemons on it.
radio_cloud_up() {
    modprobe mac80211_hwsim radios=2
    [ -e "/sys/class/net/$link" ] && [ -e "/sys/class/net/$cloud_link" ] ||
        fail "mac80211_hwsim made no $link and $cloud_link: $(ls /sys/class/net)"
    station_phy=$(basename "$(readlink "/sys/class/net/$link/phy80211")")
    access_point_phy=$(basename "$(readlink "/sys/class/net/$cloud_link/phy80211")")
    # The station's own switch, by its name in sysfs: once the access point's phy is in another
    # namespace, rfkill's list still shows its switch, mislabelled, and a block of every switch
    # would silence the access point too.
    station_switch=$(basename /sys/class/ieee80211/"$station_phy"/rfkill*)
    ip netns add "$cloud"
    iw phy "$access_point_phy" set netns name "$cloud"
    access_point_up "$first_channel"
    cloud_services_up
}

# (Re)starts hostapd on CHANNEL, and waits until it says that the access point is up.
access_point_up() {
    cat >"$hostapd_conf" <<CONF
interface=$cloud_link
driver=nl80211
ssid=$ssid
hw_mode=g
channel=$1
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=$passphrase
CONF
    local since
    since=$(date '+%Y-%m-%d %H:%M:%S')
    "${in_cloud[@]}" --unit=qm-cloud-hostapd hostapd "$hostapd_conf"
    journal_shows "$cloud_link: AP-ENABLED" "$wait_seconds" -u qm-cloud-hostapd.service \
        --since="$since" ||
        fail "hostapd did not enable the access point on channel $1:
$(journalctl --no-pager -o cat -u qm-cloud-hostapd.service | tail -20)"
}

access_point_down() { systemctl stop qm-cloud-hostapd.service; }

# The station's wpa_supplicant configuration for the manager given, as its own documentation has
# it, kept to the access point's channels.
supplicant_network() {
    cat <<CONF
network={
    ssid="$ssid"
    psk="$passphrase"
    key_mgmt=WPA-PSK
    scan_freq=$scan_frequencies
}
CONF
}

# systemctl enable, whose notes on the links it makes and on SysV scripts go to standard output:
# autopkgtest fails a test that writes to standard error.
enable_units() { systemctl --quiet enable "$@" 2>&1; }

# Configures MANAGER to associate the station and take its address by DHCP, and sets
# manager_unit to its service and supplicant_unit to the unit that runs its wpa_supplicant, if
# there is one.
configure_station() {
    mkdir -p /etc/wpa_supplicant
    supplicant_unit=
    case "$1" in
    ifupdown)
        manager_unit=networking.service
        { echo "ctrl_interface=/run/wpa_supplicant"; supplicant_network; } \
            >/etc/wpa_supplicant/qm-test.conf
        printf 'auto %s\niface %s inet dhcp\n    wpa-conf /etc/wpa_supplicant/qm-test.conf\n' \
            "$link" "$link" >/etc/network/interfaces.d/$link
        ;;
    systemd-networkd)
        manager_unit=systemd-networkd.service
        supplicant_unit=wpa_supplicant@$link.service
        { echo "ctrl_interface=/run/wpa_supplicant"; supplicant_network; } \
            >/etc/wpa_supplicant/wpa_supplicant-$link.conf
        printf '[Match]\nName=%s\n[Network]\nDHCP=ipv4\n' "$link" >/etc/systemd/network/50-$link.network
        enable_units --now systemd-resolved.service "$supplicant_unit"
        enable_units systemd-networkd.service
        ;;
    network-manager)
        manager_unit=NetworkManager.service
        supplicant_unit=wpa_supplicant.service
        local connection=/etc/NetworkManager/system-connections/$ssid.nmconnection
        printf '[connection]\nid=%s\ntype=wifi\ninterface-name=%s\n[wifi]\nssid=%s\nmode=infrastructure\n[wifi-security]\nkey-mgmt=wpa-psk\npsk=%s\n[ipv4]\nmethod=auto\n[ipv6]\nmethod=disabled\n' \
            "$ssid" "$link" "$ssid" "$passphrase" >"$connection"
        chmod 600 "$connection"
        # The testbed's own link, to the virtual machine's host, is no device's.
        printf '[keyfile]\nunmanaged-devices=except:interface-name:%s\n' "$link" \
            >/etc/NetworkManager/conf.d/qm-test.conf
        enable_units NetworkManager.service
        ;;
    dhcpcd)
        manager_unit=dhcpcd.service
        # As Raspberry Pi OS ships it: the hook that starts wpa_supplicant for each wireless
        # interface, and its configuration in the place the hook reads.
        cp /usr/share/dhcpcd/hooks/10-wpa_supplicant /usr/lib/dhcpcd/dhcpcd-hooks/
        { echo "ctrl_interface=/run/wpa_supplicant"; supplicant_network; } \
            >/etc/wpa_supplicant/wpa_supplicant.conf
        printf 'persistent\nallowinterfaces %s\n' "$link" >>/etc/dhcpcd.conf
        enable_units dhcpcd.service
        ;;
    *) fail "no network manager $1" ;;
    esac
    systemctl restart "$manager_unit"
}

# The wpa_supplicant process that serves the station: NetworkManager's, which it asks for over
# D-Bus, or the one started for the station alone.
supplicant_pid() {
    if [ "$manager_unit" = NetworkManager.service ]; then
        systemctl show -P MainPID wpa_supplicant.service
    else
        pgrep -f "wpa_supplicant .*-i ?$link( |\$)" | head -n 1
    fi
}
