#!/usr/bin/env bash
# Builds the module for CPython 3.14 and 3.15 on Debian unstable (sid:
# hiredis 1.2 with its SSL library, spdlog 1.15 on fmt 11) and runs the whole
# suite there: under both against Redis 8, and under 3.14 against Valkey 9 too,
# TLS tests included (VELK_REQUIRE_TLS=1). Each suite also loads the builds of
# 3.12 and 3.13 (made there from this machine's headers of them) and of the
# other version, and checks that they are refused with the module's message.
#
# The chroot is kept in VELK_SID_DIR (default /var/tmp/velk-chroots/sid) and
# reused; --fresh makes it anew. Needs root. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/chroot.sh

inside=/velk
fresh=0
if [ "${1:-}" = --fresh ]; then fresh=1; shift; fi

trap chroot_cleanup EXIT
# shellcheck disable=SC2086
chroot_prepare "$VELK_SID_DIR" sid $fresh $VELK_SID_PACKAGES
chroot_copy_project $inside
for minor in 3.12 3.13; do
  python=$(find_python "$minor") || { log "no Python $minor here: its build is not checked in sid"; continue; }
  VELK_ROOT="$chroot_dir$inside" stage_python_headers "$minor" "$(dirname "$(dirname "$python")")/include/python$minor"
done

run_in sh -c 'echo "Debian $(cat /etc/debian_version); $(python3.14 --version); $(python3.15 --version); $(redis-server --version | cut -d" " -f1-3); $(valkey-server --version | cut -d" " -f1-3); hiredis $(pkg-config --modversion hiredis); spdlog $(dpkg-query -W -f="\${Version}" libspdlog-dev)"'

suite() {  # suite SERVER PYTHONS PYTEST-ARGS...
  local server=$1 pythons=$2
  shift 2
  log "sid: the whole suite under Python $pythons against $server"
  # This build has hiredis's SSL library: a TLS test that would skip fails instead.
  run_in env VELK_REDIS_SERVER="/usr/bin/$server" VELK_REQUIRE_TLS=1 VELK_PYTHONS="$pythons" VELK_SID_DIR=/ \
    bash -c "cd $inside && bash scripts/test.sh \"\$@\"" _ "$@"
}

status=0
suite redis-server "3.14 3.15" "$@" || status=1
suite valkey-server 3.14 "$@" || status=1
exit $status
