#!/usr/bin/env bash
# Builds the module on Debian 13 (trixie: hiredis 1.2 with its SSL library,
# spdlog 1.15 on fmt 10, Python 3.13) and runs the whole suite there against
# Redis 8, then Valkey 8, TLS tests included (VELK_REQUIRE_TLS=1).
#
# It works in a minbase chroot made with debootstrap from the same Debian
# mirror as this machine, kept in VELK_DEBIAN13_DIR (default
# /var/tmp/velk-chroots/trixie) and reused by later runs; --fresh makes it anew.
# The project's tracked and untracked (not ignored) files are copied in; the
# host's tree is not touched. Needs root. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

chroot_dir=${VELK_DEBIAN13_DIR:-/var/tmp/velk-chroots/trixie}
inside=/velk
packages="python3 python3-venv python3-dev g++ pkg-config libhiredis-dev libspdlog-dev libssl-dev
  redis-server valkey-server ca-certificates openssl git"

fresh=0
if [ "${1:-}" = --fresh ]; then fresh=1; shift; fi

[ "$(id -u)" = 0 ] || { echo "test-debian13.sh needs root (debootstrap, chroot, mount)" >&2; exit 1; }

mirror() {
  # The first archive this machine's apt uses (deb822 or one-line form).
  local uri
  uri=$(grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' | grep -v security | head -n 1)
  [ -n "$uri" ] || uri=$(grep -hs '^deb ' /etc/apt/sources.list | awk '{print $2}' | head -n 1)
  echo "${uri:-http://deb.debian.org/debian}"
}

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT

mount_into() {  # mount_into TYPE-OR-BIND SOURCE TARGET
  mkdir -p "$3"
  if [ "$1" = bind ]; then mount --bind "$2" "$3"; else mount -t "$1" "$2" "$3"; fi
  mounted+=("$3")
}

run_in() { chroot "$chroot_dir" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 PIP_CERT=/etc/ssl/certs/ca-certificates.crt REQUESTS_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt \
  DEBIAN_FRONTEND=noninteractive CI="${CI:-}" PYTHONUNBUFFERED="${PYTHONUNBUFFERED:-}" "$@"; }

if [ $fresh = 1 ] || [ ! -e "$chroot_dir/.velk-bootstrapped" ]; then
  command -v debootstrap >/dev/null || VELK_DEBS=debootstrap install_debian_packages
  rm -rf "$chroot_dir"
  mkdir -p "$(dirname "$chroot_dir")"
  log "debootstrap trixie into $chroot_dir from $(mirror)"
  debootstrap --variant=minbase trixie "$chroot_dir" "$(mirror)" >"$chroot_dir.debootstrap.log" 2>&1 \
    || { tail -n 30 "$chroot_dir.debootstrap.log" >&2; exit 1; }
  # Services are never started by package installs inside the chroot.
  printf '#!/bin/sh\nexit 101\n' >"$chroot_dir/usr/sbin/policy-rc.d"
  chmod +x "$chroot_dir/usr/sbin/policy-rc.d"
  touch "$chroot_dir/.velk-bootstrapped"
fi

# What the chroot needs of this machine: name resolution and its CA bundle
# (pip reaches PyPI through this network's proxy, which presents it).
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
mkdir -p "$chroot_dir/etc/ssl/certs"
mount_into proc proc "$chroot_dir/proc"
mount_into bind /dev "$chroot_dir/dev"
mount_into bind /dev/pts "$chroot_dir/dev/pts"
mount_into sysfs sysfs "$chroot_dir/sys"

if [ ! -e "$chroot_dir/.velk-ready" ] || ! run_in dpkg-query -W $packages >/dev/null 2>&1; then
  log "installing Debian 13 packages in the chroot"
  run_in apt-get update -q </dev/null
  # shellcheck disable=SC2086
  run_in apt-get install -y -q --no-install-recommends $packages </dev/null
  touch "$chroot_dir/.velk-ready"
fi
cp /etc/ssl/certs/ca-certificates.crt "$chroot_dir/etc/ssl/certs/ca-certificates.crt"

log "copying the project into $chroot_dir$inside"
rm -rf "${chroot_dir:?}$inside"
mkdir -p "$chroot_dir$inside"
git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -xf - -C "$chroot_dir$inside"
# Keep the chroot's venv between runs, so only the module is rebuilt.
mkdir -p "$chroot_dir/var/cache/velk-venv"
ln -s /var/cache/velk-venv "$chroot_dir$inside/.venv"

run_in sh -c 'echo "Debian $(cat /etc/debian_version); $(python3 --version); $(redis-server --version | cut -d" " -f1-3); $(valkey-server --version | cut -d" " -f1-3); hiredis $(pkg-config --modversion hiredis); spdlog $(dpkg-query -W -f="\${Version}" libspdlog-dev)"'

status=0
for server in redis-server valkey-server; do
  log "Debian 13: the whole suite against $server"
  # This build has hiredis's SSL library: a TLS test that would skip fails instead.
  run_in env VELK_REDIS_SERVER="/usr/bin/$server" VELK_REQUIRE_TLS=1 bash -c "cd $inside && bash scripts/test.sh \"\$@\"" _ "$@" \
    || status=1
done
exit $status
