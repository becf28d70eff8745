#!/usr/bin/env bash
# Builds LiveKeep with AddressSanitizer and UndefinedBehaviorSanitizer, warnings
# as errors, runs the fuzz targets for a bounded time and then every test. The
# benchmarks are compiled too, so they keep building; they are run by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DLIVEKEEP_SANITIZE=ON -DLIVEKEEP_WERROR=ON \
  -DLIVEKEEP_BUILD_TESTS=ON -DLIVEKEEP_BUILD_GUI=ON -DLIVEKEEP_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

# Fuzz targets, each for a bounded time.
for fuzz in scripts/fuzz-*.sh; do
  [[ -e "$fuzz" ]] || continue
  bash "$fuzz"
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
