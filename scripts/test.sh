#!/usr/bin/env bash
# Builds the watchdog and runs its whole test suite: the plain test build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the Debian package under a real systemd
# and the suite cross-built for the devices.
# Run as root on Debian 12 to install what it needs; otherwise it names what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

# sudo and systemd check the sudo rule and the unit that the package installs; valgrind runs the
# memory checks.
require_packages cmake g++ make libgtest-dev libfaketime libbenchmark-dev sudo systemd \
    valgrind

for preset in test sanitize; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$(nproc)"
    ctest --preset "$preset" -j "$(nproc)"
done

# The micro-benchmarks are built, not run, so that they keep compiling; the README's Footprint
# section says how to run them.
cmake --preset bench
cmake --build --preset bench -j "$(nproc)"
scripts/fuzz.sh

# The Debian package: its build, lintian, and install to purge under systemd in a container.
scripts/test-package.sh

# The same suite cross-built for the 32-bit ARMv6 devices, run under emulation.
scripts/test-armv6.sh
