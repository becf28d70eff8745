#!/usr/bin/env bash
# Builds a fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for a bounded time on its committed
# seed corpus (fuzz/TARGET/). Fails on any crash, leak or sanitizer report
# (the FLV target also on a disagreement between the ways of feeding the
# reader).
#   scripts/fuzz.sh flv|json    one target
#   scripts/fuzz.sh             every target
#   FUZZ_SECONDS                run time per target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${CXX_FUZZ:-clang++}
out=build/fuzz

# A target's sources and its longest input.
sources_of() {
  case "$1" in
    flv) echo "src/flv/*.cpp fuzz/flv/flv_fuzz.cpp" ;;
    json) echo "src/text/*.cpp src/json/json_*.cpp fuzz/json/json_fuzz.cpp" ;;
    *) return 1 ;;
  esac
}
max_len_of() {
  case "$1" in
    flv) echo 16384 ;;
    json) echo 8192 ;;
  esac
}

fuzz_one() {
  local target=$1 sources
  sources=$(sources_of "$target") || { echo "fuzz: no target named $target" >&2; return 2; }
  mkdir -p "$out/$target-corpus"
  # shellcheck disable=SC2086 # the sources are globs to expand
  "$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc $sources -o "$out/${target}_fuzz"

  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  # libFuzzer's progress lines go to a log; on a failure its end is shown.
  local log="$out/$target-fuzz.log"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/${target}_fuzz" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=20 -rss_limit_mb=4096 \
    -max_len="$(max_len_of "$target")" -dict="fuzz/$target/$target.dict" \
    -artifact_prefix="$out/$target-" "$out/$target-corpus" "fuzz/$target/corpus" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz-$target: the fuzz target failed (full log: $log)" >&2
    return 1
  fi
  echo "fuzz-$target: $(grep -c . "$log") log lines, no crash or leak found"
}

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found, fuzzing skipped" >&2
  exit 0
fi
mkdir -p "$out"
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(flv json)
for target in "${targets[@]}"; do fuzz_one "$target"; done
