#!/usr/bin/env bash
# Builds the watchdog (release) and runs it in the foreground; Ctrl-C stops it.
# Run as root on Debian 12 to install what it needs; otherwise it names what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

require_packages cmake g++ make

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
exec build/release/qm-connectivity-watchdog
