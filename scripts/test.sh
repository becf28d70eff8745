#!/usr/bin/env bash
# Builds LiveKeep with AddressSanitizer and UndefinedBehaviorSanitizer, warnings
# as errors, runs the fuzz targets for a bounded time and then every test. The
# benchmarks are compiled too, so they keep building; they are run by hand.
# Build and test output go to logs under build/; errors and failures are shown.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build/test
mkdir -p build
source scripts/common.sh
set_compiler_cache_flags
build_log=build/test-build.log
if ! { cmake -S . -B "$build" "${compiler_cache_flags[@]}" -DCMAKE_BUILD_TYPE=Debug -DLIVEKEEP_SANITIZE=ON -DLIVEKEEP_WERROR=ON \
  -DLIVEKEEP_BUILD_TESTS=ON -DLIVEKEEP_BUILD_GUI=ON -DLIVEKEEP_BUILD_BENCH=ON &&
  cmake --build "$build" -j"$(nproc)"; } >"$build_log" 2>&1; then
  grep -E -A5 "error|Error" "$build_log" | head -n 80 >&2 || tail -n 60 "$build_log" >&2
  echo "test: the build failed (full log: $build_log)" >&2
  exit 1
fi

# Fuzz targets, each for a bounded time.
scripts/fuzz.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test_log=build/test-ctest.log
if ! ctest --test-dir "$build" --output-on-failure -j"$(nproc)" >"$test_log" 2>&1; then
  # Each failing test's own output, then the summary.
  awk '/\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout/,/^ *Start [0-9]+:|tests passed/' "$test_log" |
    tail -n 400 >&2
  sed -n '/tests passed/,$p' "$test_log" >&2
  echo "test: some tests failed (full log: $test_log)" >&2
  exit 1
fi

# The Debian package, installed into a fresh Debian 12 root: only on request
# (LIVEKEEP_CHECK_PACKAGE=1), since it builds a release tree and installs the
# package's dependencies from the mirror. A machine that cannot (not root, no
# mirror) skips it with a line saying why.
if [[ "${LIVEKEEP_CHECK_PACKAGE:-0}" == 1 ]]; then
  scripts/check-package.sh --if-possible
fi

# ctest's summary last, as CI reads it.
sed -n '/tests passed/,/Total Test time/p' "$test_log"
