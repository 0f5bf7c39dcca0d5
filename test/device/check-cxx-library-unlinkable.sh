#!/usr/bin/env bash
# Checks that a program using a compiled part of the C++ library compiles with the device
# program's toolchain and then fails to link, for want of the library.
# Usage: check-cxx-library-unlinkable.sh CMAKE TOOLCHAIN_FILE SOURCE_DIR BUILD_DIR
set -euo pipefail
cmake=$1
toolchain_file=$2
source_dir=$3
build_dir=$4

rm -rf "$build_dir"
"$cmake" -S "$source_dir" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" >/dev/null
"$cmake" --build "$build_dir" --target cxx-library-use.o >/dev/null ||
    { echo "the program does not even compile" >&2; exit 1; }
if output=$("$cmake" --build "$build_dir" 2>&1); then
    echo "the program linked" >&2
    exit 1
fi
if ! grep -q "undefined reference to .std::" <<<"$output"; then
    echo "the link failed, but not for want of the C++ library:" >&2
    echo "$output" >&2
    exit 1
fi
echo "the C++ library's compiled parts are not there to link"
