#!/usr/bin/env bash
# Builds the watchdog as a static position-independent program against musl, with the toolchain
# that scripts/device-toolchain.sh makes: armv6 for the devices, x86_64 to run and measure it on
# the build machine. The program is left unstripped, in build/static-<arch>/qm-connectivity-watchdog.
# The endpoint's host name comes from QM_ENDPOINT_HOST in the environment (default localhost).
# Usage: [QM_ENDPOINT_HOST=<broker endpoint>] scripts/build-static.sh <armv6|x86_64>
# Run as root on Debian 12 to install what it needs; otherwise it names what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

arch=${1:-}
if [ "$arch" != armv6 ] && [ "$arch" != x86_64 ]; then
    echo "Usage: $0 <armv6|x86_64>" >&2
    exit 2
fi
require_packages cmake make

toolchain_file=$(scripts/device-toolchain.sh "$arch" | tail -n 1)
build=build/static-$arch
# The release build's warnings, with debug information for the symbols kept apart from a
# stripped copy.
cmake --preset release -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_ENDPOINT_HOST="${QM_ENDPOINT_HOST:-localhost}" >&2
cmake --build "$build" --target qm-connectivity-watchdog -j 2 >&2
echo "$PWD/$build/qm-connectivity-watchdog"
