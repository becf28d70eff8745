#!/usr/bin/env bash
# Builds the FLV reader's fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for a bounded time on the committed
# seed corpus. Fails on any crash, leak, sanitizer report or disagreement
# between the ways of feeding the reader.
#   FUZZ_SECONDS   run time (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${CXX_FUZZ:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz-flv: $cxx not found, fuzzing skipped" >&2
  exit 0
fi

out=build/fuzz
mkdir -p "$out/flv-corpus"
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc src/flv/*.cpp fuzz/flv/flv_fuzz.cpp \
  -o "$out/flv_fuzz"

# New inputs go to a scratch corpus; the committed seeds stay as they are.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
log="$out/flv-fuzz.log"
if ! "$out/flv_fuzz" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=20 -rss_limit_mb=4096 \
  -max_len=16384 -dict=fuzz/flv/flv.dict -artifact_prefix="$out/flv-" \
  "$out/flv-corpus" fuzz/flv/corpus >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "fuzz-flv: the fuzz target failed (full log: $log)" >&2
  exit 1
fi
echo "fuzz-flv: $(grep -c . "$log") log lines, no crash or leak found"
