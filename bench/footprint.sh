#!/usr/bin/env bash
# Measures the release watchdog's whole-process footprint, built as usual against glibc and built
# static against musl as for the devices, side by side with the two tools a device builder would
# pick instead for the same job: a shell loop around `nc -z`, and monit's port check. Each probes port 443 of the endpoint once a cycle and runs the restart command after six
# failed probes in a row, then after every fifth while the failures go on, as the watchdog does.
#
# Everything runs in a private user, network and mount namespace: only loopback exists, the
# endpoint's name resolves to 127.0.0.1 through a private /etc/hosts, and no packet leaves the
# machine. The endpoint, on loopback port 443, first accepts and then refuses. A stand-in sudo
# that does nothing takes the restart command. The minute's sleep of the watchdog and of monit is
# sped up 600 times with libfaketime, so a cycle takes about 0.1 s; the shell loop needs no such
# trick: its `sleep 60` becomes `sleep 0.1`, the same program at the same cost. Nothing can speed
# up the static program's clock, which libfaketime cannot reach, so its cycles are measured over a
# few real minutes, its CPU time from the kernel's count of its run time in nanoseconds.
#
# Printed for each, with the endpoint up and refusing:
# - peak resident memory, in a run of one cycle without libfaketime (which would add its own
#   memory): for the loop and monit that of the largest process of the run, from /usr/bin/time;
#   for the watchdogs, single processes, the kernel's high-water mark of the program itself
#   (/usr/bin/time's figure would also count its own pages from before it ran the program, more
#   than the whole static program's);
# - CPU time per cycle, user and system, of the process and its children, and system calls per
#   cycle, from strace -c -f: the difference between a long run and a run of one cycle, divided
#   by the difference in cycles, so that start-up is left out;
# - the stripped size of the program, and of the programs the loop runs;
# then the watchdog's figures over each peer's.
#
# Probes are counted by the kernel: every probe opens one TCP connection, and the namespace's
# ActiveOpens counter counts nothing else.
#
# Run as root on Debian 12 to install what it needs; otherwise it names what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly cpu_cycles=200
readonly syscall_cycles=50
readonly real_time_cycles=3
readonly restart_script=/usr/share/quillmoor/qm-network/restart-networking

if [ "${1:-}" != --in-namespace ]; then
    source scripts/packages.sh
    require_packages cmake g++ make libbenchmark-dev monit netcat-openbsd strace time faketime \
        libfaketime iproute2 procps binutils
    cmake --preset bench >/dev/null
    cmake --build --preset bench --target qm-connectivity-watchdog -j "$(nproc)" >/dev/null
    QM_ENDPOINT_HOST=$(sed -n 's/^QM_ENDPOINT_HOST:STRING=//p' build/bench-release/CMakeCache.txt) \
        scripts/build-static.sh x86_64 >/dev/null
    exec unshare --user --map-root-user --net --mount bench/footprint.sh --in-namespace
fi

program=build/bench-release/qm-connectivity-watchdog
static_program=build/static-x86_64/qm-connectivity-watchdog
host=$(sed -n 's/^QM_ENDPOINT_HOST:STRING=//p' build/bench-release/CMakeCache.txt)
faketime_library=$(dpkg -L "libfaketime:$(dpkg --print-architecture)" | grep '/libfaketime\.so\.1$')
work=$(mktemp -d)
endpoint=
cleanup() {
    if [ -n "$endpoint" ]; then
        kill "$endpoint" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
printf '127.0.0.1 localhost %s\n' "$host" >"$work/hosts"
# Names come from /etc/hosts alone, for every program alike.
printf 'passwd: files\ngroup: files\nhosts: files\n' >"$work/nsswitch.conf"
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf

mkdir "$work/bin"
# Stands in for sudo, so that no restart runs; it only notes that one was asked for.
printf '#!/bin/sh\necho "$*" >>%s\n' "$work/restarts" >"$work/bin/sudo"
chmod +x "$work/bin/sudo"
: >"$work/restarts"
export PATH="$work/bin:$PATH"

cat >"$work/monitrc" <<EOF
set daemon 60
set log /dev/null
set pidfile $work/monit.pid
set idfile $work/monit.id
set statefile $work/monit.state
check host endpoint with address $host
    if failed port 443 type tcp with timeout 5 seconds for 6 cycles
        then exec "$work/bin/sudo -n $restart_script" repeat every 5 cycles
EOF
chmod 600 "$work/monitrc"

# The loop a device builder would write; TERM ends it once the command in progress is done.
# shellcheck disable=SC2016 # expanded by the loop's own shell
loop_script='trap "exit 0" TERM
failures=0
while :; do
    if nc -z -w 5 "$1" 443; then failures=0; else failures=$((failures + 1)); fi
    if [ "$failures" -ge 6 ]; then sudo -n '"$restart_script"'; failures=1; fi
    sleep 0.1
done'

# Speeds up the clock of the watchdog and of monit in the long runs; the memory runs go without.
accelerated=(env LD_PRELOAD="$faketime_library" FAKETIME="+0 x600")
watchdog=("$program")
static=("$static_program")
loop=(sh -c "$loop_script" loop "$host")
monit=(monit -I -c "$work/monitrc")

active_opens() { awk '/^Tcp: [0-9]/ { print $6 }' /proc/net/snmp; }

# Runs the command "$3"... under tool $1 (cpu, runtime, syscalls, memory or high-water) until it
# has made at least $2 probes, then stops it with SIGTERM, as a service manager would. Leaves the
# tool's report in $work/report and the number of probes made in $probes. runtime is the CPU time
# in nanoseconds of the command's process alone, without a tool around it, at its first probe (in
# $work/report.first) and at the last one waited for; high-water is its peak resident memory in
# KiB up to the stop.
measure() {
    local tool=$1 wanted=$2
    shift 2
    local before polls=0 wrapper command
    before=$(active_opens)
    case $tool in
    cpu) { time "$@" >/dev/null 2>&1; } 2>"$work/report" & ;;
    runtime | high-water) "$@" >/dev/null 2>&1 & ;;
    syscalls) strace -f -c -o "$work/report" "$@" >/dev/null 2>&1 & ;;
    memory) /usr/bin/time -f %M -o "$work/report" "$@" >/dev/null 2>&1 & ;;
    esac
    wrapper=$!
    command=$wrapper
    # The measuring tool's one child is the command itself.
    [ "$tool" = runtime ] || [ "$tool" = high-water ] ||
        command=$(until pgrep -P "$wrapper"; do sleep 0.01; done)
    if [ "$tool" = runtime ]; then
        until [ "$(active_opens)" -gt "$before" ]; do sleep 0.02; done
        cut -d ' ' -f 1 "/proc/$command/schedstat" >"$work/report.first"
    fi
    # A cycle takes 0.1 s, a few times that under strace, or a real minute; a run that lags far
    # behind is stuck.
    until [ $(($(active_opens) - before)) -ge "$wanted" ]; do
        polls=$((polls + 1))
        if [ "$polls" -gt $(((wanted * seconds_per_cycle + 30) * 50)) ]; then
            echo "footprint: fewer than $wanted probes in time from: $*" >&2
            kill -TERM "$command"
            exit 1
        fi
        sleep 0.02
    done
    case $tool in
    runtime) cut -d ' ' -f 1 "/proc/$command/schedstat" >"$work/report" ;;
    high-water) awk '/^VmHWM:/ { print $2 }' "/proc/$command/status" >"$work/report" ;;
    esac
    kill -TERM "$command"
    wait "$wrapper" || true
    probes=$(($(active_opens) - before))
}

# Sets $result to the CPU microseconds per cycle of the command "$3"... over $2 cycles, start-up
# left out: with tool cpu, a long run less a run of one cycle; with tool runtime, in one run from
# its first probe on, which leaves out start-up exactly where there are too few cycles to drown it.
cpu_per_cycle() {
    local tool=$1 cycles=$2
    shift 2
    local short_probes short_milliseconds restarts_before
    restarts_before=$(wc -l <"$work/restarts")
    if [ "$tool" = runtime ]; then
        measure runtime $((cycles + 1)) "$@"
        result=$(awk -v first="$(cat "$work/report.first")" -v cycles="$cycles" \
            '{ printf "%.0f", ($1 - first) / 1000 / cycles }' "$work/report")
    else
        measure cpu 1 "$@"
        short_probes=$probes
        short_milliseconds=$(awk '{ print ($1 + $2) * 1000 }' "$work/report")
        measure cpu $((cycles + 1)) "$@"
        result=$(awk -v short="$short_milliseconds" -v cycles=$((probes - short_probes)) \
            '{ printf "%.0f", (($1 + $2) * 1000 - short) * 1000 / cycles }' "$work/report")
    fi
    restarts=$(($(wc -l <"$work/restarts") - restarts_before))
}

# Sets $result to the system calls per cycle of the command "$2"... over $1 cycles, start-up
# left out.
syscalls_per_cycle() {
    local cycles=$1
    shift
    local short_probes short_calls
    measure syscalls 1 "$@"
    short_probes=$probes
    short_calls=$(awk '$NF == "total" { print $4 }' "$work/report")
    measure syscalls $((cycles + 1)) "$@"
    result=$(awk -v short="$short_calls" -v cycles=$((probes - short_probes)) \
        '$NF == "total" { printf "%.1f", ($4 - short) / cycles }' "$work/report")
}

# Sets $result to the peak resident KiB of one cycle of the command "$2"..., measured with tool
# $1: memory or high-water.
peak_memory() {
    measure "$1" 1 "${@:2}"
    result=$(tail -n 1 "$work/report")
}

# Sets $result to the total size in bytes of the programs "$@" once stripped.
stripped_size() {
    local file
    result=0
    for file; do
        strip -o "$work/stripped" "$file"
        result=$((result + $(stat -c %s "$work/stripped")))
    done
}

declare -A memory cpu calls restarted size

# Measures subject $1 with the endpoint as $mode leaves it; $2 tells whether the long runs need
# its clock sped up (accelerated), take a real minute a cycle (real-time) or neither (plain); $3
# is the tool for its peak memory; "$4"... is the command.
measure_subject() {
    local key=$1 clock=$2 memory_tool=$3
    shift 3
    local long=("$@") cpu_tool=cpu cpu_cycles_now=$((cpu_cycles - 1))
    local syscall_cycles_now=$((syscall_cycles - 1))
    seconds_per_cycle=1
    case $clock in
    accelerated) long=("${accelerated[@]}" "$@") ;;
    real-time)
        cpu_tool=runtime
        cpu_cycles_now=$real_time_cycles
        syscall_cycles_now=$real_time_cycles
        seconds_per_cycle=70
        ;;
    esac
    peak_memory "$memory_tool" "$@"
    memory[$key,$mode]=$result
    cpu_per_cycle "$cpu_tool" "$cpu_cycles_now" "${long[@]}"
    cpu[$key,$mode]=$result
    restarted[$key,$mode]=$restarts
    syscalls_per_cycle "$syscall_cycles_now" "${long[@]}"
    calls[$key,$mode]=$result
}

listening() { grep -q ':01BB 00000000:0000 0A' /proc/net/tcp; }

TIMEFORMAT='%3U %3S'
for mode in up refusing; do
    if [ "$mode" = up ]; then
        nc -lk 127.0.0.1 443 </dev/null >/dev/null 2>&1 &
        endpoint=$!
        for _ in $(seq 100); do
            ! listening || break
            sleep 0.02
        done
        listening || { echo "footprint: the endpoint does not listen" >&2; exit 1; }
    else
        kill "$endpoint"
        wait "$endpoint" || true
        endpoint=
    fi
    measure_subject watchdog accelerated high-water "${watchdog[@]}"
    measure_subject static real-time high-water "${static[@]}"
    measure_subject loop plain memory "${loop[@]}"
    measure_subject monit accelerated memory "${monit[@]}"
done

stripped_size "$program"
size[watchdog]=$result
stripped_size "$static_program"
size[static]=$result
stripped_size "$(readlink -f /bin/sh)" "$(readlink -f "$(command -v nc)")" "$(command -v sleep)"
size[loop]=$result
stripped_size "$(command -v monit)"
size[monit]=$result

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
row() { # label, then the watchdog's, the static watchdog's, the loop's and monit's figures
    printf '%-42s %10s %10s %10s %10s %8s %8s %8s %8s\n' "$1" "$2" "$3" "$4" "$5" \
        "$(ratio "$2" "$4")" "$(ratio "$2" "$5")" "$(ratio "$3" "$4")" "$(ratio "$3" "$5")"
}

echo "Endpoint $host on loopback port 443; CPU time over $cpu_cycles cycles, system calls over \
$syscall_cycles, less one cycle with start-up; the static watchdog's over $real_time_cycles \
real-time cycles, less one."
printf '%-42s %10s %10s %10s %10s %8s %8s %8s %8s\n' "" watchdog static "shell loop" monit \
    "wd/loop" "wd/monit" "st/loop" "st/monit"
for mode in up refusing; do
    row "peak resident memory, $mode (KiB)" "${memory[watchdog,$mode]}" \
        "${memory[static,$mode]}" "${memory[loop,$mode]}" "${memory[monit,$mode]}"
done
for mode in up refusing; do
    row "CPU time per cycle, $mode (microseconds)" "${cpu[watchdog,$mode]}" \
        "${cpu[static,$mode]}" "${cpu[loop,$mode]}" "${cpu[monit,$mode]}"
done
for mode in up refusing; do
    row "system calls per cycle, $mode" "${calls[watchdog,$mode]}" "${calls[static,$mode]}" \
        "${calls[loop,$mode]}" "${calls[monit,$mode]}"
done
row "stripped program size (bytes)" "${size[watchdog]}" "${size[static]}" "${size[loop]}" \
    "${size[monit]}"
echo "The shell loop's size is that of sh, nc and sleep; shared libraries are not counted."
echo "Restarts in the long refusing run: watchdog ${restarted[watchdog,refusing]}, shell loop \
${restarted[loop,refusing]}, monit ${restarted[monit,refusing]} (over $cpu_cycles cycles); the \
static watchdog's $real_time_cycles cycles are too few for one."
