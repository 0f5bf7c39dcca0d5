#!/bin/bash
# Runs inside the booted Debian 12 container that scenario.sh makes: installs the packages from
# /packages and checks what the service and the package do under systemd.
# Usage: inside.sh SCENARIO
#   upgrade-remove-purge          an upgrade to a newer build restarts the running service,
#                                 remove leaves no process, and after purge the user that stays
#                                 may run nothing
#   group-exists                  install where the group of the service user already exists
#   upgrade-from-cpack            the upgrade from the last CPack-made package restarts the
#                                 running service
#   restart-script-hangs          with a restart bound of seconds: sudo ends a restart script
#                                 that hangs, the watchdog goes on, and a stop while one hangs
set -euo pipefail
scenario=$1

# The service's names, its lines in the journal, the stand-in restart script and the checks of
# removal and purge, as the package's own tests have them (debian/tests, bound to /dep8 by
# scenario.sh).
# shellcheck source=../../debian/tests/service-lib.sh
source /dep8/service-lib.sh

fail() {
    echo "inside.sh ($scenario): $*" >&2
    exit 1
}

package() { echo /packages/"$1"/*.deb; }

install_package() {
    dpkg --install "$@" >/dev/null || fail "dpkg --install $* failed"
}

expect_active() {
    [ "$(systemctl is-active "$unit")" = active ] || fail "$unit is $(systemctl is-active "$unit"): $1"
}

# The device's restart script, hanging like one that waits for an answer that never comes: it
# starts a child that never ends either, says which processes they are, and waits for the child.
install_hanging_restart_script() {
    mkdir -p "$(dirname "$restart_script")"
    cat >"$restart_script" <<'SCRIPT'
#!/bin/sh
sleep infinity &
echo "restart-networking: hanging as process $$, with child $!"
wait
SCRIPT
    chmod 755 "$restart_script"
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

# The seconds after which sudo ends the restart script, as sudo reads the installed rule.
restart_timeout() {
    sudo -l -U "$user" |
        sed -n "s|^    Defaults!$restart_script command_timeout=\([0-9]*\)$|\1|p"
}

# visudo accepts the whole configuration with the package's rule, and sudo lists, for the
# service's user, the bound of TIMEOUT seconds and the umask 0022 for the restart script alone,
# and that one command and nothing else.
check_sudo_listing() {
    local timeout=$1
    visudo -c >/dev/null || fail "visudo rejects the sudo configuration with the package's rule"
    local listing
    listing=$(sudo -l -U "$user")
    [ "$(sed -n '/Command-specific defaults/,/^$/p' <<<"$listing" | sed '1d;/^$/d')" = \
        "    Defaults!$restart_script command_timeout=$timeout
    Defaults!$restart_script umask=0022, umask_override" ] &&
        [ "$(sed '1,/may run the following commands/d' <<<"$listing")" = \
            "    (root) NOPASSWD: $restart_script \"\"" ] ||
        fail "sudo -l -U $user lists:
$listing"
}

# Centiseconds since boot: now, and when process PID started (the 22nd field of its stat, in
# clock ticks). sudo and the script it runs are setuid's and root's, and LD_PRELOAD does not reach
# them: they keep real time, whatever the watchdog's clock does.
now_cs() {
    local uptime
    read -r uptime _ </proc/uptime
    echo $((10#${uptime/./}))
}
started_cs() {
    local stat fields
    stat=$(<"/proc/$1/stat")
    read -ra fields <<<"${stat##*) }"
    echo $((fields[19] * 100 / $(getconf CLK_TCK)))
}

# Waits for the Nth hanging restart script of the current run; prints its process and its
# child's.
wait_for_hanging_restart() {
    local n=$1 line
    local deadline=$((SECONDS + wait_seconds))
    until line=$(service_output | grep '^restart-networking: hanging as ' | sed -n "${n}p") &&
        [ -n "$line" ]; do
        [ "$SECONDS" -lt "$deadline" ] ||
            fail "no restart number $n within ${wait_seconds}s; the service's lines were:
$(service_output)"
        sleep 0.1
    done
    sed 's/^.* process \([0-9]*\), with child \([0-9]*\)$/\1 \2/' <<<"$line"
}

# Waits until sudo has ended the hanging restart script PROCESS, and checks that it ran for the
# bound of TIMEOUT seconds, not less, and that the watchdog meanwhile only waited for it.
expect_cut_off() {
    local script=$1 timeout=$2
    local started probes
    started=$(started_cs "$script") || fail "the restart script $script was gone before its bound"
    local deadline=$((SECONDS + timeout + wait_seconds))
    while [ -e "/proc/$script" ]; do
        # Lines read before the script is seen still running were written while it ran.
        probes=$(service_output | sed -n "/^restart-networking: hanging as process $script,/,\$p" |
            grep -c '^Connection: ' || true)
        [ "$probes" -eq 0 ] || [ ! -e "/proc/$script" ] ||
            fail "the watchdog probed while the restart script ran"
        [ "$SECONDS" -lt "$deadline" ] ||
            fail "sudo did not end the restart script within ${timeout}s and ${wait_seconds}s more"
        sleep 0.1
    done
    local ran=$(($(now_cs) - started))
    [ "$ran" -ge $((timeout * 100 - 1)) ] ||
        fail "sudo ended the restart script after ${ran}0 ms, before its bound of ${timeout}s"
}

# What sudo leaves of a script it has ended, which it signalled alone, without a terminal: the
# script's child, still running as root in the service's control group, now a child of PID 1.
expect_left_over() {
    local child=$1
    [ -e "/proc/$child" ] || fail "the restart script's child $child is gone"
    local uid ppid
    uid=$(awk '$1 == "Uid:" { print $2 }' "/proc/$child/status")
    ppid=$(awk '$1 == "PPid:" { print $2 }' "/proc/$child/status")
    [ "$uid" = 0 ] && [ "$ppid" = 1 ] ||
        fail "the restart script's child $child runs as uid $uid under process $ppid"
    grep -qxF "0::$(systemctl show -P ControlGroup "$unit")" "/proc/$child/cgroup" ||
        fail "the restart script's child $child is in the control groups
$(cat "/proc/$child/cgroup")"
}

# systemd's word that it ended PROCESS with SIGKILL.
expect_killed() {
    local process=$1
    [ ! -e "/proc/$process" ] || fail "process $process is left after the stop"
    journalctl --no-pager -o cat -u "$unit" |
        grep -E "^$unit: Killing process $process \(.*\) with signal SIGKILL\.$" >/dev/null ||
        fail "systemd did not kill process $process with SIGKILL; it wrote:
$(journalctl --no-pager -o cat -u "$unit" | tail -20)"
}

case "$scenario" in
# The start, the restart through sudo, the stop, the removal and the purge of the amd64 package
# are autopkgtest's (debian/tests), and its install, upgrade and purge on the disk are piuparts'.
# Neither has a running systemd across an upgrade: that is here, and the package's own checks of
# removal and purge after it.
upgrade-remove-purge)
    install_package "$(package new)"
    expect_started "after install"
    check_upgrade_restarts newer
    install_stand_in_restart_script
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
    ;;
restart-script-hangs)
    install_hanging_restart_script
    install_package "$(package short-bound)"
    timeout=$(restart_timeout)
    [ -n "$timeout" ] && [ "$timeout" -le 60 ] ||
        fail "the package's restart bound is '$timeout', not a short one for this test"
    check_sudo_listing "$timeout"
    # Five minutes of failed probes pass in a few seconds: nothing answers inside the container.
    speed_up_clock 100
    systemctl restart "$unit"
    expect_started "after a restart on a sped-up clock"

    restart=$(wait_for_hanging_restart 1)
    read -r script child <<<"$restart"
    expect_cut_off "$script" "$timeout"
    expect_left_over "$child"
    expect_active "after sudo ended the restart script"
    # To the watchdog's clock, a hundred times faster, the restart lasted far longer than its
    # five minutes of waiting: had it counted them from the restart's start, it would restart
    # again at the first failing probe. It counts them from the restart's end, as ever.
    restart=$(wait_for_hanging_restart 2)
    read -r next_script next_child <<<"$restart"
    probes=$(service_output | sed -n "/ as process $script,/,/ as process $next_script,/p" |
        grep -c '^Connection: ' || true)
    [ "$probes" -eq 5 ] || fail "$probes failing probes between two restarts, not 5:
$(service_output)"

    # A stop while the script hangs: SIGTERM reaches the watchdog alone, which still waits for
    # the command, until sudo ends it, and then says goodbye; systemd kills what is left.
    invocation=$(systemctl show -P InvocationID "$unit")
    started=$(started_cs "$next_script")
    systemctl stop "$unit"
    [ $(($(now_cs) - started)) -ge $((timeout * 100 - 1)) ] ||
        fail "the stop did not wait for the restart script's end"
    [ "$(systemctl show -P Result "$unit")" = success ] ||
        fail "the stop ended with $(systemctl show -P Result "$unit")"
    expect_goodbye "$invocation"
    expect_killed "$child"
    expect_killed "$next_child"

    # The stop time-out shorter than the bound, as systemd's 90 seconds are shorter than the
    # package's 600: the stop times out, and SIGKILL ends the whole service, the script with it.
    printf '[Service]\nTimeoutStopSec=1s\n' >"$dropin_dir/stop-timeout.conf"
    systemctl daemon-reload
    systemctl start "$unit"
    expect_started "after a start with a short stop time-out"
    restart=$(wait_for_hanging_restart 1)
    read -r script child <<<"$restart"
    started=$(started_cs "$script")
    sudo_process=$(awk '$1 == "PPid:" { print $2 }' "/proc/$script/status")
    watchdog=$(systemctl show -P MainPID "$unit")
    systemctl stop "$unit"
    [ $(($(now_cs) - started)) -lt $((timeout * 100)) ] ||
        fail "the stop lasted until sudo's bound, not its own time-out"
    [ "$(systemctl show -P Result "$unit")" = timeout ] ||
        fail "the stop ended with $(systemctl show -P Result "$unit"), not its time-out"
    for process in "$watchdog" "$sudo_process" "$script" "$child"; do
        expect_killed "$process"
    done
    ;;
*) fail "no scenario $scenario" ;;
esac
echo "under systemd: $scenario passed" >&2
