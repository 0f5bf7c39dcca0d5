#!/usr/bin/env bash
# Runs a scenario under systemd (scenario.sh) with the packages that build checks made: each
# build's package goes to DIR/packages/<variant>/, as scenario.sh takes them. Where one of those
# builds skipped, the scenario skips too (status 77), and says why.
# Usage: test/package/scenario-of-builds.sh SCENARIO DIR BUILD-DIR...
#   DIR receives the packages and the scenario's evidence; each BUILD-DIR is a build check's
#   directory, Package.build-<variant> (test/package/build.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
source test/package/common.sh
scenario=$1
directory=$(realpath "$2")
shift 2
for build in "$@"; do
    deb=$(package_of "$build")
    variant=${build##*/Package.build-}
    mkdir -p "$directory/packages/$variant"
    cp "$deb" "$directory/packages/$variant/"
done
exec test/package/scenario.sh "$scenario" "$directory/packages" "$directory"
