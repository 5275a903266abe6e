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

source scripts/chroot.sh

packages="python3 python3-venv python3-dev g++ pkg-config libhiredis-dev libspdlog-dev libssl-dev
  redis-server valkey-server ca-certificates openssl git"
inside=/velk
fresh=0
if [ "${1:-}" = --fresh ]; then fresh=1; shift; fi

trap chroot_cleanup EXIT
# shellcheck disable=SC2086
chroot_prepare "${VELK_DEBIAN13_DIR:-/var/tmp/velk-chroots/trixie}" trixie $fresh $packages
chroot_copy_project $inside

run_in sh -c 'echo "Debian $(cat /etc/debian_version); $(python3 --version); $(redis-server --version | cut -d" " -f1-3); $(valkey-server --version | cut -d" " -f1-3); hiredis $(pkg-config --modversion hiredis); spdlog $(dpkg-query -W -f="\${Version}" libspdlog-dev)"'

status=0
for server in redis-server valkey-server; do
  log "Debian 13: the whole suite against $server"
  # This build has hiredis's SSL library: a TLS test that would skip fails instead.
  run_in env VELK_REDIS_SERVER="/usr/bin/$server" VELK_REQUIRE_TLS=1 bash -c "cd $inside && VELK_PYTHONS=3.13 bash scripts/test.sh \"\$@\"" _ "$@" \
    || status=1
done
exit $status
