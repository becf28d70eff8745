#!/usr/bin/env bash
# Takes screenshots of the window under Xvfb against the stand-in platform:
#
#   scripts/screenshot.sh          docs/screenshot.png: the demo streamers live
#                                  and recording
#   scripts/screenshot.sh update   docs/update-offer.png: the box a newer
#                                  version brings up after an add
#
# Installs what it needs (Xvfb, xwd, netpbm, xdotool) when missing. Build
# output goes to build/release-build.log.
#
# The pictures show the save folder /home/user/Videos/LiveKeep, not a folder
# of the machine they were taken on: the programs run in a mount namespace of
# their own (unshare, as an unprivileged user too) where /home is a throwaway
# folder under build/screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
shot=${1:-recording}
scripts/install-deps.sh
source scripts/common.sh

install_missing_packages xvfb x11-apps x11-utils netpbm xdotool

build=build/release
scripts/build-release.sh livekeep livekeep-cli stand_in_platform

home=build/screenshot
rm -rf "$home"
mkdir -p "$home/run"
chmod 700 "$home/run"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

start_demo_stand_in "$build" "$home"
pids+=("$stand_in_pid")
url_of() { stand_in_url "$home" "$1"; }

neutral_home=$PWD/$home/neutral-home
mkdir -p "$neutral_home/user/Videos/LiveKeep"
# Runs a command with /home/user meaning $neutral_home/user; every step execs,
# so a program started in the background keeps the process id $! names.
with_neutral_home=(unshare --map-root-user --mount
  sh -c 'mount --bind "$0" /home && HOME=/home/user exec "$@"' "$neutral_home")
if ! "${with_neutral_home[@]}" true; then
  echo "screenshot: cannot make a mount namespace (unshare); the save folder would show" \
    "this machine's folders" >&2
  exit 1
fi
"${with_neutral_home[@]}" "$build/src/cli/livekeep-cli" --home "$home" set save-folder \
  /home/user/Videos/LiveKeep >/dev/null
"$build/src/cli/livekeep-cli" --home "$home" add "$(url_of short_link)/aB3dE5f/" \
  "看看【琪琪的作品】 Ab3dEf5hIj7 复制打开" >/dev/null
if [[ "$shot" != update ]]; then
  "$build/src/cli/livekeep-cli" --home "$home" add "$(url_of web)/user/sec-Ye3Mz8Pw4Rt6cD" >/dev/null
else
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    -d '{"ver":"9.9.9","update":"2026-12-01","msg":"录制更稳，界面更清爽。","force":"0"}' \
    "$(url_of control)/control/update"
fi

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 720x600x24 -nolisten tcp >"$home/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

XDG_RUNTIME_DIR=$PWD/$home/run "${with_neutral_home[@]}" "$build/src/shell/livekeep" \
  --home "$home" --monitor >"$home/window.log" 2>&1 &
pids+=($!)
# The window stands at (50, 50).
if [[ "$shot" == update ]]; then
  sleep 4
  xdotool mousemove 200 119 click 1   # 添加主播
  sleep 0.5
  xdotool mousemove 358 211 click 1   # the link box
  xdotool type --delay 5 "$(url_of web)/user/sec-Ye3Mz8Pw4Rt6cD"
  xdotool mousemove 358 305 click 1   # 添加到主播列表
  sleep 6
  # Move the pointer off the box, so it is drawn without a hover.
  xdotool mousemove 600 560
  sleep 2
  out=docs/update-offer.png
else
  sleep 12
  xdotool mousemove 357 178           # the pointer rests on the first row
  sleep 1
  out=docs/screenshot.png
fi
xwd -root -silent | xwdtopnm >"$home/root.pnm" 2>/dev/null
# Without a compositing window manager the root's image can miss a dialog's
# contents: paste each dialog in from its own image.
for id in $(xdotool search --name "有新版可升级" 2>/dev/null || true); do
  eval "$(xdotool getwindowgeometry --shell "$id")"
  xwd -id "$id" -silent | xwdtopnm 2>/dev/null >"$home/dialog.pnm"
  pnmpaste "$home/dialog.pnm" "$X" "$Y" "$home/root.pnm" >"$home/pasted.pnm"
  mv "$home/pasted.pnm" "$home/root.pnm"
done
pamcut -left 40 -top 40 -width 635 -height 511 "$home/root.pnm" | pnmtopng >"$out"
echo "screenshot: $out"
