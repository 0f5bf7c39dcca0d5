#!/bin/bash
# Runs inside the booted Debian 12 container that under-systemd.sh makes: installs the packages
# from /packages and checks what the service and the package do under systemd.
# Usage: inside.sh SCENARIO
#   install-upgrade-remove-purge  install, start lines, restart through sudo, stop, upgrade to a
#                                 newer build, remove, purge
#   group-exists                  install where the group of the service user already exists
#   upgrade-from-cpack            upgrade from the last CPack-made package
#   armhf                         start and stop the armhf package under binfmt emulation
set -euo pipefail
scenario=$1

name=qm-connectivity-watchdog
unit=$name.service
user=qm-watchdog
restart_script=/usr/share/quillmoor/qm-network/restart-networking
dropin_dir=/etc/systemd/system/$unit.d
# Generous, for a loaded machine; the checks wait for what they can see and go on at once.
wait_seconds=30

fail() {
    echo "inside.sh ($scenario): $*" >&2
    exit 1
}

package() { echo /packages/"$1"/*.deb; }

install_package() {
    dpkg --install "$@" >/dev/null || fail "dpkg --install $* failed"
}

# The watchdog's own lines of the current run of the service, which it writes to standard
# output; so do the commands it runs.
service_output() {
    local invocation
    invocation=$(systemctl show -P InvocationID "$unit")
    journalctl --no-pager -o cat _SYSTEMD_INVOCATION_ID="$invocation" _TRANSPORT=stdout
}

# Waits until a line of the current run is exactly the one given, reading the journal again
# every tenth of a second.
wait_for_line() {
    local line=$1
    local deadline=$((SECONDS + wait_seconds))
    until service_output | grep -xF -- "$line" >/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || fail "no line '$line' from the service within ${wait_seconds}s; its lines were:
$(service_output)"
        sleep 0.1
    done
}

expect_active() {
    [ "$(systemctl is-active "$unit")" = active ] || fail "$unit is $(systemctl is-active "$unit"): $1"
}

expect_started() {
    expect_active "$1"
    wait_for_line "Main: starting..."
    wait_for_line "LogLevel: setting loglevel 'info' (was 'debug')"
    wait_for_line "Main: running..."
}

# Processes that run as the service user; after a removal there must be none.
processes_of_user() {
    local uid
    uid=$(id -u "$user")
    local status
    for status in /proc/[0-9]*/status; do
        awk -v uid="$uid" '$1 == "Uid:" && $2 == uid { found = 1 } END { exit !found }' \
            "$status" 2>/dev/null && echo "${status%/status}"
    done
    return 0
}

# The device's restart script, standing in: it says who ran it with how many arguments.
install_stand_in_restart_script() {
    mkdir -p "$(dirname "$restart_script")"
    cat >"$restart_script" <<'SCRIPT'
#!/bin/sh
echo "restart-networking: uid $(id -u), $# arguments"
SCRIPT
    chmod 755 "$restart_script"
}

# Five minutes of failed probes pass in a few seconds: nothing answers inside the container.
speed_up_clock() {
    local faketime
    faketime=$(dpkg -L libfaketime | grep '/libfaketime\.so\.1$')
    mkdir -p "$dropin_dir"
    cat >"$dropin_dir/faketime.conf" <<CONF
[Service]
Environment=LD_PRELOAD=$faketime "FAKETIME=+0 x100" FAKETIME_DONT_FAKE_MONOTONIC=0
CONF
    systemctl daemon-reload
}

restore_clock() {
    rm -r "$dropin_dir"
    systemctl daemon-reload
}

check_restart_through_sudo() {
    install_stand_in_restart_script
    speed_up_clock
    systemctl restart "$unit"
    expect_started "after a restart on a sped-up clock"
    wait_for_line "restart-networking: uid 0, 0 arguments"
    ! service_output | grep -F 'sudo:' ||
        fail "sudo complained while running the restart script"
    restore_clock
}

# systemctl stop takes at most MILLISECONDS by systemd's own clock of the unit, from leaving the
# active state to reaching the inactive one, and the watchdog's last line is its goodbye.
check_stop() {
    local limit_ms=$1
    local invocation
    invocation=$(systemctl show -P InvocationID "$unit")
    systemctl stop "$unit"
    local left entered
    left=$(systemctl show -P ActiveExitTimestampMonotonic "$unit")
    entered=$(systemctl show -P InactiveEnterTimestampMonotonic "$unit")
    [ "$left" -gt 0 ] && [ "$entered" -ge "$left" ] ||
        fail "no stop in systemd's timestamps: left active at ${left}us, inactive at ${entered}us"
    local took_ms=$(((entered - left) / 1000))
    echo "$scenario: systemctl stop took ${took_ms} ms (at most ${limit_ms} ms)" >&2
    [ "$took_ms" -le "$limit_ms" ] || fail "systemctl stop took ${took_ms} ms"
    local last
    last=$(journalctl --no-pager -o cat _SYSTEMD_INVOCATION_ID="$invocation" _TRANSPORT=stdout |
        tail -1)
    [ "$last" = "Main: goodbye! :)" ] || fail "the last line after the stop is '$last'"
    [ "$(systemctl show -P Result "$unit")" = success ] ||
        fail "the stop ended with $(systemctl show -P Result "$unit")"
}

# An upgrade to the package in DIRECTORY starts a new run of the service.
check_upgrade_restarts() {
    local directory=$1
    local before
    before=$(systemctl show -P InvocationID "$unit")
    install_package "$(package "$directory")"
    [ "$(systemctl show -P InvocationID "$unit")" != "$before" ] ||
        fail "the upgrade to $(package "$directory") did not restart the service"
    [ "$(systemctl is-enabled "$unit")" = enabled ] || fail "not enabled after the upgrade"
    [ -f "/lib/systemd/system/$unit" ] || fail "the unit is gone after the upgrade"
    expect_started "after the upgrade to $(package "$directory")"
}

check_remove() {
    dpkg --remove "$name" >/dev/null || fail "dpkg --remove failed"
    [ "$(systemctl is-active "$unit")" != active ] || fail "still active after removal"
    local left
    left=$(processes_of_user)
    [ -z "$left" ] || fail "processes of $user left after removal: $left"
}

check_purge() {
    dpkg --purge "$name" >/dev/null || fail "dpkg --purge failed"
    [ ! -e "/etc/sudoers.d/$name" ] || fail "the sudo rule is left after purge"
    local state
    for state in "/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also" \
        "/etc/systemd/system/multi-user.target.wants/$unit" \
        "/var/lib/systemd/deb-systemd-helper-masked/$unit"; do
        [ ! -e "$state" ] || fail "$state is left after purge"
    done
    # The system user stays, as Debian's system users do; without the rule it may run nothing.
    getent passwd "$user" >/dev/null || fail "the system user is gone after purge"
    ! runuser -u "$user" -- sudo -n "$restart_script" >/dev/null 2>&1 ||
        fail "$user may still run the restart script after purge"
}

case "$scenario" in
install-upgrade-remove-purge)
    install_package "$(package new)"
    [ "$(systemctl is-enabled "$unit")" = enabled ] || fail "not enabled on install"
    expect_started "after install"
    check_restart_through_sudo
    check_stop 1000
    systemctl start "$unit"
    expect_started "after a start"
    check_upgrade_restarts newer
    check_remove
    check_purge
    ;;
group-exists)
    groupadd --system "$user"
    gid=$(getent group "$user" | cut -d: -f3)
    install_package "$(package new)"
    expect_started "after install where the group $user existed"
    [ "$(id -g "$user")" = "$gid" ] || fail "$user is not in the group $user that existed"
    ;;
upgrade-from-cpack)
    install_package "$(package cpack)"
    expect_started "after installing the CPack-made package"
    check_upgrade_restarts new
    check_stop 1000
    ;;
armhf)
    # The static program needs no armhf library, only its own architecture known to dpkg.
    dpkg --add-architecture armhf
    install_package --force-depends "$(package armhf)"
    expect_started "after installing the armhf package"
    check_stop 1000
    ;;
*) fail "no scenario $scenario" ;;
esac
echo "under systemd: $scenario passed" >&2
