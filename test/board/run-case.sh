#!/usr/bin/env bash
# Runs one case of the board tests: boots the kernel that Debian builds for the Raspberry Pi
# Zero and 1 on QEMU's model of that board (raspi0: the BCM2835 and its ARM1176JZF-S core) with
# an initramfs that holds busybox, the static device program, what the cases use and the case's
# own guest script. The guest judges the case on its own clock and writes its record and verdict
# to its console, the board's serial port, which goes to a log in the work directory, the check's
# evidence. Prints the guest's kernel and machine, its time, the wall-clock time and the case's
# record; with QM_KEEP_FAILED=1 a failure also says how to boot the board again with a shell.
# Usage: run-case.sh <test name> <case script> <guest directory, from scripts/board-guest.sh>
#                    <device program> <c-library-texts> <armv7 program> <endpoint host> <work dir>
set -euo pipefail

[ $# -eq 8 ] || {
    echo "Usage: $0 <test name> <case script> <guest directory> <device program>" \
        "<c-library-texts> <armv7 program> <endpoint host> <work dir>" >&2
    exit 2
}
test_name=$1 case_script=$2 guest=$3 program=$4 texts=$5 armv7_program=$6 endpoint=$7 work=$8
here=$(dirname "$(realpath "$0")")

root=$work/root
log=$work/console.log
mkdir -p "$root"/{bin,dev,proc,sys,tmp,usr/sbin}
cp -R "$here/guest/." "$root/"
cp "$guest/busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$program" "$root/usr/sbin/qm-connectivity-watchdog"
cp "$texts" "$root/usr/bin/c-library-texts"
cp "$armv7_program" "$root/usr/bin/armv7-sample"
cp "$case_script" "$root/board/case.sh"
echo "endpoint=$endpoint" >"$root/board/settings"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs.cpio"

# QEMU counts the guest's time in its instructions, 2 ns each (shift=1: 500 million a second,
# about what an ARM1176 at the devices' 700 MHz to 1 GHz runs), and skips the time that the guest
# idles (sleep=off): the watchdog's minutes of sleep pass in seconds, and the guest's times do not
# depend on the host's load. shift=auto would slow the guest's clock to the host's pace while the
# guest is busy, so that a busy host stretches what the cases measure.
# QEMU 7.2's model of the board lacks what the kernel's power-domain driver probes, and the kernel
# would crash there; the watchdog device, through which a reboot ends QEMU, stays.
# shellcheck disable=SC2054 # the commas are qemu's, within its options
board=(qemu-system-arm -M raspi0 -kernel "$guest/vmlinuz" -dtb "$guest/bcm2835-rpi-zero.dtb"
    -initrd "$work/initramfs.cpio" -icount shift=1,sleep=off -display none -no-reboot)
command_line="console=ttyAMA0 panic=-1 initcall_blacklist=bcm2835_power_driver_init"
started=$EPOCHREALTIME
qemu_status=0
"${board[@]}" -append "$command_line" -monitor none -serial "file:$log" </dev/null || qemu_status=$?
wall=$(awk -v from="$started" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.1f", to - from }')

# The case's record: the guest's lines that begin "board: ". The serial console ends its lines
# with a carriage return.
record=$work/record
tr -d '\r' <"$log" | sed -n 's/^board: //p' >"$record"
uname=$(sed -n 's/^uname -r -m: //p' "$record")
guest_time=$(sed -n 's/^guest time: //p' "$record")
echo "$test_name: guest ${uname:-unknown}; guest time ${guest_time:-unknown};" \
    "wall-clock time $wall s"
echo "What the guest saw, at its times since boot:"
sed 's/^/  /' "$record"
if [ "$qemu_status" -eq 0 ] && grep -qx 'the case passed' "$record"; then
    exit 0
fi
echo "$test_name: QEMU's exit status $qemu_status"
# The board's root (root/) and initramfs stay in the work directory, which the case's next run
# makes anew: the board boots them again with a shell on its console once the case has run.
if [ "${QM_KEEP_FAILED:-}" = 1 ]; then
    echo "QM_KEEP_FAILED: the board's root is kept: $root"
    echo "  enter it:  $(printf '%q ' "${board[@]}" -append "$command_line board.shell")-serial mon:stdio"
    echo "             (the case runs again, then a shell on the console; its exit ends the board)"
    echo "  remove it: rm -rf $work"
fi
exit 1
