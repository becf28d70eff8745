#!/usr/bin/env bash
# Takes docs/status-page.png: the status page of `livekeep-cli run --listen`
# in headless Chromium, with the demo streamers recording and the platform
# just having refused a query (so the cool-down and its alert show).
#
#   scripts/screenshot-status.sh            builds the release tree first
#   LIVEKEEP_BUILD=build/test scripts/screenshot-status.sh
#                                           uses a tree already built (with
#                                           livekeep-cli and stand_in_platform)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/common.sh

build=${LIVEKEEP_BUILD:-build/release}
[[ -n "${LIVEKEEP_BUILD:-}" ]] || scripts/build-release.sh livekeep-cli stand_in_platform
cli=$build/src/cli/livekeep-cli

# A neutral home under /tmp, so the page shows no path of the build machine.
home=$(mktemp -d /tmp/livekeep-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT

start_demo_stand_in "$build" "$home"
pids+=("$stand_in_pid")
add_demo_streamers "$cli" "$home" >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$cli" --home "$home" run --listen "127.0.0.1:$port" >"$home/run.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [[ $(grep -c 'recording to ' "$home/run.log") -ge 3 ]] && break; sleep 0.1; done
sleep 8  # the recordings grow
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d '{"status":429,"count":1}' "$(stand_in_url "$home" control)/control/refuse"
for _ in $(seq 100); do grep -q 'HTTP 429' "$home/run.log" && break; sleep 0.1; done

mkdir -p docs
chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run \
  --user-data-dir="$home/browser" --hide-scrollbars --window-size=1280,900 \
  --virtual-time-budget=4000 --screenshot="$PWD/docs/status-page.png" \
  "http://127.0.0.1:$port/" >/dev/null 2>&1
echo "docs/status-page.png"
