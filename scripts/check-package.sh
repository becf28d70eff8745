#!/usr/bin/env bash
# Installs the Debian package into a brand-new minimal Debian 12 root and
# checks it as a user would meet it: `apt install ./livekeep_*.deb` pulls in
# every dependency, both programs start and say their version, `livekeep-cli
# list` run by a normal user (and by root) writes nothing beside the binaries,
# the manual pages are found, the service units pass `systemd-analyze verify`,
# and removing the package leaves the users' folders alone.
#
#   scripts/check-package.sh [--if-possible] [PACKAGE.deb]
#
# Without a package, scripts/package.sh builds one. Needs root (debootstrap,
# chroot, mounts) and the Debian mirror of /etc/apt/sources.list.d/debian.sources;
# with --if-possible a machine without them skips the check (exit 0) instead
# of failing. The minimal root and the downloaded packages are cached under
# ${LIVEKEEP_ROOT_CACHE:-/var/cache/livekeep-check}; the full log is
# build/check-package.log.
set -euo pipefail
cd "$(dirname "$0")/.."

if_possible=
if [[ "${1:-}" == --if-possible ]]; then
  if_possible=1
  shift
fi
not_possible() {
  if [[ -n "$if_possible" ]]; then
    echo "check-package: skipped: $1"
    exit 0
  fi
  echo "check-package: $1" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || not_possible "needs root (debootstrap, chroot and mounts)"
mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[[ -n "$mirror" ]] || not_possible "no Debian mirror in /etc/apt/sources.list.d/debian.sources"
if ! command -v debootstrap >/dev/null; then
  apt-get update -qq >/dev/null 2>&1 || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap \
    >/dev/null 2>&1 || not_possible "debootstrap cannot be installed"
fi
if command -v curl >/dev/null; then
  curl -fsS --max-time 20 -o /dev/null "$mirror/dists/bookworm/Release" 2>/dev/null ||
    not_possible "the mirror $mirror cannot be reached"
fi

deb=${1:-}
if [[ -z "$deb" ]]; then
  deb=$(scripts/package.sh | tail -n 1)
fi
[[ -f "$deb" ]] || { echo "check-package: no package at $deb" >&2; exit 1; }
deb=$(realpath "$deb")

mkdir -p build
log=$PWD/build/check-package.log
: >"$log"
cache=${LIVEKEEP_ROOT_CACHE:-/var/cache/livekeep-check}
mkdir -p "$cache/archives/partial"
base="$cache/bookworm-minbase.tar"
step() { echo "== $*" | tee -a "$log"; }

# The minimal root, once: debootstrap's minbase plus what the checks use
# (systemd for systemd-analyze, man-db for man -w). The package's own
# dependencies are installed from the mirror in every run.
if [[ ! -f "$base" ]]; then
  step "debootstrap a minimal bookworm root from $mirror (cached in $base)"
  fresh=$(mktemp -d "${TMPDIR:-/var/tmp}/livekeep-root.XXXXXX")
  if ! debootstrap --variant=minbase --include=systemd,man-db bookworm "$fresh" "$mirror" \
    >>"$log" 2>&1; then
    tail -n 5 "$log" >&2
    rm -rf --one-file-system "$fresh"
    not_possible "debootstrap failed (log: $log)"
  fi
  cp /etc/apt/sources.list.d/debian.sources "$fresh/etc/apt/sources.list.d/"
  rm -f "$fresh/etc/apt/sources.list"
  chmod 755 "$fresh"
  tar -C "$fresh" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf --one-file-system "$fresh"
fi

root=$(mktemp -d "${TMPDIR:-/var/tmp}/livekeep-check.XXXXXX")
mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null || true
  done
  # Never remove a tree that still has a file system mounted in it: /dev is
  # the host's own.
  if ! awk -v r="$root/" 'index($2, r) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
    rm -rf --one-file-system "$root"
  else
    echo "check-package: $root still has mounts; left in place" >&2
  fi
}
trap cleanup EXIT
tar -C "$root" -xf "$base"
# mktemp's folder is private (and so is the "." a cached tarball may hold);
# as the root's "/" every user must enter it.
chmod 755 "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
for m in proc dev tmp var/cache/apt/archives; do mkdir -p "$root/$m"; done
mount_in_root() {
  local target=$root/${*: -1}
  mount "${@:1:$#-1}" "$target" || not_possible "cannot mount in the root ($*)"
  mounts+=("$target")
}
mount_in_root -t proc proc proc
mount_in_root --bind /dev dev
mount_in_root -t tmpfs tmpfs tmp
mount_in_root --bind "$cache/archives" var/cache/apt/archives
mkdir -p "$root/check"
cp "$deb" "$root/check/"

cat >"$root/check/inner.sh" <<'INNER'
set -euo pipefail
step() { echo "== $*"; }
fail() { echo "FAILED: $*"; exit 1; }
cd /check
deb=$(ls livekeep_*.deb)
export DEBIAN_FRONTEND=noninteractive

step "apt install ./$deb"
# The archives are a cache shared with the host, which apt's own user may
# not read; apt keeps what it downloaded there for the next run.
cat >/etc/apt/apt.conf.d/99check <<'APT'
APT::Sandbox::User "root";
Binary::apt::APT::Keep-Downloaded-Packages "true";
APT
apt-get update -qq
apt install -y -q "./$deb" >/check/apt-install.log 2>&1 || { cat /check/apt-install.log; fail "apt install"; }
grep -E "^(Need to get|After this operation|[0-9]+ upgraded|Setting up livekeep)" /check/apt-install.log
dpkg -s livekeep | grep -E "^(Status|Version|Depends|Recommends):"
ls -A /usr/bin >/check/usr-bin.before

step "both programs start"
livekeep-cli --version
QT_QPA_PLATFORM=offscreen livekeep --version
for program in /usr/bin/livekeep /usr/bin/livekeep-cli; do
  ! ldd "$program" | grep "not found" || fail "$program misses a library"
done

step "livekeep-cli as a normal user"
useradd --create-home --shell /bin/bash mei
as_mei() { runuser -u mei -- env -i HOME=/home/mei PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }
as_mei livekeep-cli --version
as_mei livekeep-cli list 2>&1 | tee /check/list-mei
grep -qx "home folder: /home/mei/.config/livekeep (the user's settings folder, ~/.config/livekeep)" \
  /check/list-mei || fail "the user's home folder"
grep -qx "save folder: /home/mei/Videos/LiveKeep" /check/list-mei || fail "the user's save folder"
as_mei livekeep-cli set definition 超清 >/dev/null
test -s /home/mei/.config/livekeep/config.json || fail "config.json in the user's folder"

step "livekeep-cli as root"
env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 livekeep-cli list 2>&1 |
  tee /check/list-root
grep -q "^home folder: /root/.config/livekeep " /check/list-root || fail "root's home folder"

step "nothing written beside the binaries"
ls -A /usr/bin >/check/usr-bin.after
diff /check/usr-bin.before /check/usr-bin.after || fail "/usr/bin changed"
dpkg --verify livekeep || fail "the package's files changed"
echo "/usr/bin unchanged; dpkg --verify clean"

step "manual pages"
man -w livekeep livekeep-cli
MANWIDTH=80 man livekeep-cli 2>/dev/null | head -n 4

step "systemd-analyze verify"
systemd-analyze verify /usr/lib/systemd/user/livekeep.service && echo "user unit: fine"
# The system-wide unit with a user of its own, set up as the README says.
useradd --system --create-home --home-dir /var/lib/livekeep --shell /usr/sbin/nologin livekeep
cp /usr/share/doc/livekeep/examples/livekeep-system.service /etc/systemd/system/livekeep.service
systemd-analyze verify /etc/systemd/system/livekeep.service && echo "system unit: fine"
rm /etc/systemd/system/livekeep.service

step "apt remove and purge"
apt-get remove -y -q livekeep 2>&1 | grep -E "^(Removing|The following)" || true
apt-get purge -y -q livekeep 2>&1 | grep -E "^(Purging)" || true
! dpkg -s livekeep >/dev/null 2>&1 || fail "still installed"
for f in /usr/bin/livekeep /usr/bin/livekeep-cli /usr/lib/systemd/user/livekeep.service; do
  test ! -e "$f" || fail "$f left behind"
done
test -s /home/mei/.config/livekeep/config.json || fail "the user's config.json went"
test -d /home/mei/Videos/LiveKeep || fail "the user's videos folder went"
test -d /root/.config/livekeep || fail "root's folder went"
echo "removed; the users' folders are still there"
INNER

step "package: $deb"
shown=$(wc -l <"$log")
start=$(date +%s)
status=0
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  bash /check/inner.sh >>"$log" 2>&1 || status=$?
# The log without apt's progress chatter.
tail -n +$((shown + 1)) "$log" |
  grep -v -E "^(Get:|Hit:|Fetched|Reading|Building|Selecting|Preparing|Unpacking|Processing)"
if [[ $status -ne 0 ]]; then
  echo "check-package: failed after $(($(date +%s) - start)) s (log: $log)" >&2
  exit 1
fi
echo "check-package: passed in $(($(date +%s) - start)) s (log: $log)"
