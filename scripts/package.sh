#!/usr/bin/env bash
# Builds the Debian package build/package/livekeep_VERSION_amd64.deb: a release
# build with Debian's hardening flags, installed under /usr and packed by
# CPack, then checked with lintian. Prints the package's path last.
#   scripts/package.sh
# Installs the build dependencies and the packaging tools (dpkg-dev, lintian)
# when missing. Build output goes to build/package-build.log, lintian's
# report to build/package-lintian.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

source scripts/common.sh
install_missing_packages dpkg-dev lintian file

# One version: the project's, which the changelog must name too.
version=$(sed -n 's/^project(LiveKeep VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog_version=$(sed -n '1s/^livekeep (\([^)]*\)).*/\1/p' packaging/changelog)
if [[ "$version" != "$changelog_version" ]]; then
  echo "package: packaging/changelog starts with $changelog_version, the project is $version" >&2
  exit 1
fi

build=build/package
log=build/package-build.log
mkdir -p build
rm -rf "$build/package"
set_compiler_cache_flags
# Debian's flags (optimisation, fortified functions, stack protector, full
# RELRO, immediate binding); the release type adds only NDEBUG to them. The
# manual pages' date and the archive's times follow the last commit.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
umask 022
if ! { cmake -S . -B "$build" "${compiler_cache_flags[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_STRIP="$PWD/packaging/strip-for-debian.sh" \
  -DCMAKE_INSTALL_PREFIX=/usr -DLIVEKEEP_BUILD_GUI=ON -DLIVEKEEP_BUILD_TESTS=OFF \
  -DLIVEKEEP_BUILD_BENCH=OFF -DLIVEKEEP_BUILD_TOOLS=OFF -DLIVEKEEP_SANITIZE=OFF &&
  cmake --build "$build" -j"$(nproc)" &&
  (cd "$build" && cpack -G DEB); } >"$log" 2>&1; then
  grep -E -A5 "error|Error" "$log" | head -n 80 >&2 || tail -n 60 "$log" >&2
  echo "package: the build failed (full log: $log)" >&2
  exit 1
fi
deb="$build/package/livekeep_${version}_amd64.deb"
[[ -f "$deb" ]] || { echo "package: cpack made no $deb (full log: $log)" >&2; exit 1; }

# Tags the README explains (Install: what lintian says); anything else fails.
explained=(
)
lintian_log=build/package-lintian.log
suppress=()
[[ ${#explained[@]} -eq 0 ]] || suppress=(--suppress-tags "$(IFS=,; echo "${explained[*]}")")
if ! lintian --info --display-info --fail-on error,warning "${suppress[@]}" "$deb" >"$lintian_log" 2>&1; then
  cat "$lintian_log" >&2
  echo "package: lintian found problems in $deb (report: $lintian_log)" >&2
  exit 1
fi
echo "$deb"
