#!/usr/bin/env bash
# Cross-builds the watchdog and its whole test suite for 32-bit ARMv6 hard-float and runs the
# suite under user-mode emulation (qemu-user), with Debian's armhf libraries.
# Run as root on Debian 12 to install what it needs; otherwise it names what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

# The armhf libraries the tests run with come from Debian's multiarch packages.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "armhf packages are not enabled: sudo dpkg --add-architecture armhf" >&2
        exit 1
    fi
    dpkg --add-architecture armhf
fi
require_packages cmake make g++-arm-linux-gnueabihf qemu-user \
    libc6:armhf libstdc++6:armhf libgtest-dev:armhf libfaketime:armhf libfaketime sudo systemd

cmake --preset armv6
cmake --build --preset armv6 -j "$(nproc)"
touch build/armv6/run-started
status=0
ctest --preset armv6 -j "$(nproc)" || status=$?
test/runner/skipped.sh build/armv6/checks build/armv6/run-started
exit "$status"
