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

source "$(dirname "$0")/common.sh"
install_missing_packages "${packages[@]}"
