#!/usr/bin/env bash
# Builds the watchdog and runs every check of it in one CTest run of the test build, which
# schedules them side by side on the machine's processors: the suite, with the checks of the
# static device program on an emulated ARM1176 and on the devices' emulated board; the Debian
# packages' checks; and the stages of the other presets and scripts, each in a build directory of
# its own (the suite under AddressSanitizer and UndefinedBehaviorSanitizer, clang-tidy and
# cppcheck, the benchmarks' build, a short fuzz run, the suite cross-built for the devices). Every
# check runs whatever failed before it, except one whose package's build failed, which is not
# run; ctest's summary ends the run, with a JUnit report of every test in build/test/junit.xml.
# The last check compares the machine with how this command found it
# (test/runner/machine/state.sh). With --configure it stops once the test build is made, from
# which `ctest --preset all -R NAME` runs any check alone, with the checks it needs.
# Usage: scripts/test.sh [--configure]
# Run as root on Debian 12 to install what it needs; otherwise it names what is missing.
set -euo pipefail
configure_only=
case ${1-} in
--configure) configure_only=1 ;;
"") ;;
*)
    echo "Usage: $0 [--configure]" >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/.."
# qemu-user takes the environment it gives the device program as one comma-separated list, and
# the checks' command lines are split on blanks: a checkout whose path holds either would fail
# far into the run.
case "$PWD" in
*[,[:space:]]*)
    echo "scripts/test.sh: the checkout's path '$PWD' holds a comma or a blank, which the" \
        "checks cannot take (qemu-user splits its environment list on commas): move it" >&2
    exit 1
    ;;
esac
source scripts/packages.sh

# What an earlier run left, ended before its cleanup (test/runner/leftovers.sh): its containers,
# the control groups of its containers under systemd, its processes, its temporary directories
# and what is mounted below them.
source test/runner/leftovers.sh
leftovers_remove

# Before anything is installed or made: a package that registers an emulator on installing, or
# a toolchain's apt source left behind, is caught too.
mkdir -p build
test/runner/machine/state.sh record build/machine-before
export QM_MACHINE_BEFORE=$PWD/build/machine-before

# sudo and systemd check the sudo rule and the unit that the package installs; valgrind runs the
# memory checks; qemu-user runs the device program, whose code binutils-arm-linux-gnueabihf reads;
# qemu-system-arm boots the devices' board with an initramfs that cpio packs, beside a static
# ARMv7 program linked against libc6-dev-armhf-cross.
require_packages cmake g++ make libgtest-dev libfaketime libbenchmark-dev sudo systemd \
    valgrind clang-tidy cppcheck qemu-user binutils-arm-linux-gnueabihf qemu-system-arm cpio \
    libc6-dev-armhf-cross

# The device program for the endpoint name that the tests give their private network. The
# toolchain is made once, here: the package checks use it as it is.
device_toolchain=$(scripts/device-toolchain.sh armv6 | tail -n 1)
device_program=$(QM_ENDPOINT_HOST=localhost scripts/build-static.sh armv6 | tail -n 1)
# The kernel and busybox of Debian's armel port that the board's guest runs.
board_guest=$(scripts/board-guest.sh | tail -n 1)

cmake --preset test -DQM_TEST_COMMAND=ON -DQM_DEVICE_PROGRAM="$device_program" \
    -DQM_DEVICE_TOOLCHAIN_FILE="$device_toolchain" -DQM_BOARD_GUEST="$board_guest"
# A build that fails leaves its tests failing and the rest to run.
build_status=0
cmake --build --preset test -j "$(nproc)" || build_status=$?
if [ -n "$configure_only" ]; then
    exit "$build_status"
fi

# Two tests a processor at once, and a place more for each of the six that wait nearly all their
# time (the four DEP-8 runs, on containers and a virtual machine, the five real minutes on the
# emulated ARM1176 and the soak): those that compute keep the processors busy, whether six
# waiting ones hold places or not, without more of them at once than the processors take in
# turn. Those that build claim all the processors they use (PROCESSORS).
test_status=0
touch build/test/run-started
ctest --preset all -j "$((2 * $(nproc) + 6))" --output-junit "$PWD/build/test/junit.xml" ||
    test_status=$?
test/runner/skipped.sh build/test/checks build/test/run-started
echo "JUnit report of every test: build/test/junit.xml"
[ "$build_status" -eq 0 ] || echo "the test build failed (status $build_status): its tests failed with it" >&2
[ "$build_status" -eq 0 ] && [ "$test_status" -eq 0 ]
