#!/bin/sh
# Configures this source tree with a compiler too old to build it, in a
# throw-away build directory, and expects the configure to stop with the one
# line that names the versions that work.
#   unsupported_compiler_test.sh CMAKE CXX SOURCE_DIR
set -u
cmake=$1 cxx=$2 source=$3
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
if out=$("$cmake" -S "$source" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" 2>&1); then
  printf '%s\n' "$out"
  echo "FAIL: configuring with $cxx succeeded"
  exit 1
fi
line='^ *Tally builds with g\+\+ 12 or later or clang 16 or later, not Clang [0-9.]+ \(.*\)$'
if ! printf '%s\n' "$out" | grep -Eq "$line"; then
  printf '%s\n' "$out"
  echo "FAIL: configuring with $cxx stopped without the line about the versions that work"
  exit 1
fi
