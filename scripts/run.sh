#!/usr/bin/env bash
# Builds LiveKeep and starts it. Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIVEKEEP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
exec "$build/src/cli/livekeep-cli" "$@"
