#!/usr/bin/env bash
# Builds the text buffer's fuzz target with clang's libFuzzer and runs it.
#
# Without arguments it makes the short, fixed run of the test suite: 100000 inputs from seed 1.
# Arguments replace that and go to the fuzzer as they are. A longer run, for an hour on both
# cores, that keeps the inputs it finds for the next run:
#
#     mkdir -p build/fuzz/corpus
#     scripts/fuzz.sh -max_total_time=3600 -fork=2 build/fuzz/corpus
#
# A failing input is saved as crash-<hash> in the repository's top directory, and
# scripts/fuzz.sh crash-<hash> replays it.
# Run as root on Debian 12 to install what it needs; otherwise it names what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

require_packages cmake make clang libclang-rt-14-dev

cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j "$(nproc)"
[ $# -gt 0 ] || set -- -runs=100000 -seed=1
exec build/fuzz/buffer_fuzz "$@"
