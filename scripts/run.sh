#!/usr/bin/env bash
# Builds LiveKeep and starts it.
#
#   scripts/run.sh               a demo: the stand-in platform on loopback plays
#                                four streamers, and the window (livekeep) or,
#                                without a display, livekeep-cli records them
#                                into build/demo/download until Ctrl-C or the
#                                tray's exit; without a display the status page
#                                is on http://127.0.0.1:8080/ (LIVEKEEP_LISTEN
#                                names another address)
#   scripts/run.sh ARGS...       livekeep-cli ARGS... for real use (see --help)
#
# Build output goes to build/release-build.log; only errors are shown.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/common.sh

build=build/release
scripts/build-release.sh livekeep livekeep-cli stand_in_platform
cli=$build/src/cli/livekeep-cli
[[ $# -eq 0 ]] || exec "$cli" "$@"

# The demo. The stand-in runs in a session of its own, so Ctrl-C reaches the
# program alone, which then ends its recordings cleanly; the stand-in is
# stopped afterwards.
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo"
stand_in_pid=
events=
cleanup() {
  [[ -z "$events" ]] || kill "$events" 2>/dev/null || true
  [[ -z "$stand_in_pid" ]] && return
  kill -TERM "$stand_in_pid" 2>/dev/null || true
  wait "$stand_in_pid" 2>/dev/null || true
}
trap cleanup EXIT
start_demo_stand_in "$build" "$demo" own-session
control=$(stand_in_url "$demo" control)

echo "Demo: the stand-in platform plays four streamers on loopback (log: $demo/stand-in.log)."
echo "Adding them to LiveKeep by a short link, a share text and home-page links:"
add_demo_streamers "$cli" "$demo" || true
window=
[[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] && window=1
if [[ -n "$window" ]]; then
  echo "The window opens monitoring: three of them record; the third goes live after 20 s,"
  echo "the first ends its broadcast after 60 s. End with the tray menu's 退出程序 or"
  echo "Ctrl-C here."
else
  listen=${LIVEKEEP_LISTEN:-127.0.0.1:8080}
  echo "In a moment three of them record; the third goes live after 20 s, the first ends"
  echo "its broadcast after 60 s. Press Ctrl-C to stop."
  echo "The status page is on http://$listen/; from a second terminal,"
  echo "  scripts/run.sh --home $demo list          (or add LINK, stop N, record N)"
  echo "asks the running program."
fi
echo "山路户外's connection is cut every 30 s: its recording reconnects and goes on in one"
echo "file (recordings.jsonl in $demo lists the reconnects and any gap)."
sleep 2

# What happens on the platform meanwhile.
control_post() {
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d "$2" "$control$1" || true
}
(
  sleep 20
  control_post /control/live '{"streamer":"sec-Ye3Mz8Pw4Rt6cD","live":true}'
  sleep 40
  control_post /control/live '{"streamer":"sec-Lu7Hk2Qm9Lx0aB","live":false}'
) &
events=$!

trap : INT TERM
status=0
if [[ -n "$window" ]]; then
  "$build/src/shell/livekeep" --home "$demo" --monitor || status=$?
  echo "The recordings are in $(cd "$demo/download" && pwd)"
else
  "$cli" --home "$demo" run --listen "$listen" || status=$?
fi
exit "$status"
