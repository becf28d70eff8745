#!/usr/bin/env bash
# Installs the Debian packages LiveKeep builds, tests and runs with, when any is
# missing. Quick when everything is present.
set -euo pipefail

packages=(
  cmake g++ pkg-config make
  qt6-base-dev qt6-svg-dev libcurl4-openssl-dev libssl-dev duktape-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev rapidjson-dev
  clang libclang-rt-14-dev curl openssl ca-certificates
  ffmpeg
  chromium
  fonts-wqy-microhei
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
