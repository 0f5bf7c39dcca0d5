#!/usr/bin/env bash
# Builds the watchdog and runs its whole test suite: the plain test build, with the checks of the
# static device program on an emulated ARM1176, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, clang-tidy and cppcheck over the watchdog's own code, the
# benchmarks' build, a short fuzz run, the Debian packages under a real systemd and the suite
# cross-built for the devices.
# Usage: scripts/test.sh
# Run as root on Debian 12 to install what it needs; otherwise it names what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

# sudo and systemd check the sudo rule and the unit that the package installs; valgrind runs the
# memory checks; qemu-user runs the device program, whose code binutils-arm-linux-gnueabihf reads.
require_packages cmake g++ make libgtest-dev libfaketime libbenchmark-dev sudo systemd \
    valgrind clang-tidy cppcheck qemu-user binutils-arm-linux-gnueabihf

# The device program for the endpoint name that the tests give their private network.
device_toolchain=$(scripts/device-toolchain.sh armv6 | tail -n 1)
device_program=$(QM_ENDPOINT_HOST=localhost scripts/build-static.sh armv6 | tail -n 1)

for preset in test sanitize; do
    device=()
    if [ "$preset" = test ]; then
        device=(-DQM_DEVICE_PROGRAM="$device_program" -DQM_DEVICE_TOOLCHAIN_FILE="$device_toolchain")
    fi
    cmake --preset "$preset" "${device[@]}"
    cmake --build --preset "$preset" -j "$(nproc)"
    ctest --preset "$preset" -j "$(nproc)"
done

# The watchdog's own code through clang-tidy and cppcheck while it compiles; a finding of either
# fails the build.
cmake --preset lint
cmake --build --preset lint -j "$(nproc)"

# The micro-benchmarks are built, not run, so that they keep compiling; the README's Footprint
# section says how to run them.
cmake --preset bench
cmake --build --preset bench -j "$(nproc)"
scripts/fuzz.sh

# The Debian package: its build, lintian, piuparts, and install to purge under systemd in a
# container.
scripts/test-package.sh

# The same suite cross-built for the 32-bit ARMv6 devices, run under emulation.
scripts/test-armv6.sh
