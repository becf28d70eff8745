#!/usr/bin/env bash
# Builds the named targets in the release tree build/release, quietly: the
# output goes to build/release-build.log and only errors are shown.
#   scripts/build-release.sh TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
log=build/release-build.log
mkdir -p build
source scripts/common.sh
set_compiler_cache_flags
if ! { cmake -S . -B "$build" "${compiler_cache_flags[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIVEKEEP_BUILD_TESTS=OFF &&
  cmake --build "$build" -j"$(nproc)" --target "$@"; } >"$log" 2>&1; then
  grep -E -A3 "error|Error" "$log" | head -n 60 >&2 || tail -n 40 "$log" >&2
  echo "build: the build failed (full log: $log)" >&2
  exit 1
fi
