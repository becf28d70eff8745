# What the scripts share. Sourced from the repository root:
#   source scripts/common.sh

# Installs those of the named Debian packages that are missing, as root or
# through sudo; apt's progress is kept quiet, its errors are shown. Quick when
# every package is present.
install_missing_packages() {
  local missing=() package status
  for package in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "Installing: ${missing[*]}" >&2
  local as_root=()
  [[ $(id -u) -eq 0 ]] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  # Through env: sudo drops the caller's environment.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# CMake's flags for a compiler cache where one is installed (a second build is
# then quick), in the array compiler_cache_flags.
set_compiler_cache_flags() {
  compiler_cache_flags=()
  if command -v ccache >/dev/null; then
    compiler_cache_flags=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
}

# Starts the stand-in platform of the build tree BUILD with the demo's
# streamers; its endpoints.json and its log stand-in.log go into DIR, and
# stand_in_pid names it. With "own-session" it runs in a session of its own,
# so a Ctrl-C in the terminal reaches the program alone. Fails, showing the
# log, when the stand-in does not come up.
start_demo_stand_in() {
  local build=$1 dir=$2 launch=()
  [[ "${3:-}" == own-session ]] && launch=(setsid)
  "${launch[@]}" "$build/tools/stand_in_platform/stand_in_platform" \
    --scenario tools/stand_in_platform/scenarios/demo.json \
    --endpoints "$dir/endpoints.json" >"$dir/stand-in.log" 2>&1 &
  stand_in_pid=$!
  for _ in $(seq 100); do
    grep -q '^running' "$dir/stand-in.log" 2>/dev/null && return 0
    kill -0 "$stand_in_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$stand_in_pid" 2>/dev/null || true
  cat "$dir/stand-in.log" >&2
  echo "the stand-in platform did not come up (log: $dir/stand-in.log)" >&2
  return 1
}

# The address on which the stand-in started in DIR serves ROLE (web,
# short_link, control, ...).
stand_in_url() {
  awk -v role="$2" '$1 == role { print $2 }' "$1/stand-in.log"
}

# Adds the demo's four streamers to the program whose home is HOME, through
# the stand-in started in that folder: by a short link, a share text and
# home-page links.
add_demo_streamers() {
  local cli=$1 home=$2
  "$cli" --home "$home" add "$(stand_in_url "$home" short_link)/aB3dE5f/" \
    "7.43 复制打开，看看【琪琪的作品】周末音乐会 Ab3dEf5hIj7 一起来听" \
    "$(stand_in_url "$home" web)/user/sec-Ye3Mz8Pw4Rt6cD" \
    "$(stand_in_url "$home" web)/user/sec-Sh8Kt2Wv5Yp9mN"
}
