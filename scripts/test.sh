#!/usr/bin/env bash
# Builds the watchdog and runs its whole test suite: the plain test build, with the checks of the
# static device program on an emulated ARM1176 and on the devices' emulated board, then the same
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, clang-tidy and cppcheck over the
# watchdog's own code, the benchmarks' build, a short fuzz run, the Debian packages under a real
# systemd and the suite cross-built for the devices.
# Usage: scripts/test.sh
# Run as root on Debian 12 to install what it needs; otherwise it names what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

# sudo and systemd check the sudo rule and the unit that the package installs; valgrind runs the
# memory checks; qemu-user runs the device program, whose code binutils-arm-linux-gnueabihf reads;
# qemu-system-arm boots the devices' board with an initramfs that cpio packs, beside a static
# ARMv7 program linked against libc6-dev-armhf-cross.
require_packages cmake g++ make libgtest-dev libfaketime libbenchmark-dev sudo systemd \
    valgrind clang-tidy cppcheck qemu-user binutils-arm-linux-gnueabihf qemu-system-arm cpio \
    libc6-dev-armhf-cross

# The device program for the endpoint name that the tests give their private network. The
# toolchain is made once, here: the package tests below use it as it is.
device_toolchain=$(scripts/device-toolchain.sh armv6 | tail -n 1)
export QM_DEVICE_TOOLCHAIN=$device_toolchain
device_program=$(QM_ENDPOINT_HOST=localhost scripts/build-static.sh armv6 | tail -n 1)
# The kernel and busybox of Debian's armel port that the board's guest runs.
board_guest=$(scripts/board-guest.sh | tail -n 1)

# The package tests wait on containers and an emulated armhf machine more than on the
# processors: they run beside the rest from here on, each in a session of its own (so that a
# failure here ends all it started) and into a log of its own, shown when it ends.
logs=build/logs
mkdir -p "$logs"
package_tests=(native armhf)
declare -A package_test_pids package_test_commands
for architecture in "${package_tests[@]}"; do
    command=(scripts/test-package.sh)
    [ "$architecture" = native ] || command+=("$architecture")
    package_test_commands[$architecture]=${command[*]}
    setsid "${command[@]}" >"$logs/package-$architecture.log" 2>&1 &
    package_test_pids[$architecture]=$!
done
stop_package_tests() {
    local pid
    for pid in "${package_test_pids[@]}"; do kill -TERM -- -"$pid" 2>/dev/null || true; done
}
trap stop_package_tests EXIT

for preset in test sanitize; do
    device=()
    if [ "$preset" = test ]; then
        device=(-DQM_DEVICE_PROGRAM="$device_program" -DQM_DEVICE_TOOLCHAIN_FILE="$device_toolchain"
            -DQM_BOARD_GUEST="$board_guest")
    fi
    cmake --preset "$preset" "${device[@]}"
    cmake --build --preset "$preset" -j "$(nproc)"
    ctest --preset "$preset" -j "$(nproc)"
done

# The watchdog's own code through clang-tidy and cppcheck while it compiles; a finding of either
# fails the build.
cmake --preset lint
cmake --build --preset lint -j "$(nproc)"

# The micro-benchmarks are built, not run, so that they keep compiling; docs/footprint.md says
# how to run them.
cmake --preset bench
cmake --build --preset bench -j "$(nproc)"
scripts/fuzz.sh

# The same suite cross-built for the 32-bit ARMv6 devices, run under emulation.
scripts/test-armv6.sh

# The package tests: for this machine, its build, lintian, autopkgtest, reproducibility,
# piuparts and its life under systemd in a container; for armhf, its build and its DEP-8 tests
# in an armhf virtual machine.
failed=()
for architecture in "${package_tests[@]}"; do
    status=0
    wait "${package_test_pids[$architecture]}" || status=$?
    echo "--- the $architecture package's tests (${package_test_commands[$architecture]}):"
    cat "$logs/package-$architecture.log"
    [ "$status" -eq 0 ] || failed+=("$architecture (status $status)")
done
trap - EXIT
[ ${#failed[@]} -eq 0 ] || {
    echo "package tests failed: ${failed[*]}" >&2
    exit 1
}
echo "package tests passed: ${package_tests[*]}"
