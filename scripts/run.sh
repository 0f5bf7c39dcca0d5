#!/usr/bin/env bash
# Builds the watchdog (release) and runs it in the foreground; Ctrl-C stops it. It probes the
# endpoint named by QM_ENDPOINT_HOST, or, without it, the build's default: localhost, where on
# most machines nothing listens on port 443, so that every probe fails.
# Usage: [QM_ENDPOINT_HOST=<broker endpoint>] scripts/run.sh
# Run as root on Debian 12 to install what it needs; otherwise it names what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

require_packages cmake g++ make

# Without QM_ENDPOINT_HOST the build's default applies, whatever an earlier run left in the cache.
if [ -n "${QM_ENDPOINT_HOST:-}" ]; then
    endpoint=(-DQM_ENDPOINT_HOST="$QM_ENDPOINT_HOST")
else
    endpoint=(-UQM_ENDPOINT_HOST)
fi
cmake --preset release "${endpoint[@]}" >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
probed=$(sed -n 's/^QM_ENDPOINT_HOST:STRING=//p' build/release/CMakeCache.txt)
echo "run.sh: the watchdog probes port 443 of $probed;" \
    "QM_ENDPOINT_HOST=<broker endpoint> scripts/run.sh probes another" >&2
exec build/release/qm-connectivity-watchdog
