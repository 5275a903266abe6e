#!/usr/bin/env bash
# Runs every test under every supported interpreter found here (saying which
# is missing), after setting up. Extra arguments go to pytest; the tests start
# the server binary named by VELK_REDIS_SERVER (default: redis-server).
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
set -e
install_debian_packages
pythons=$(available_pythons)
builds=()
for minor in $pythons; do
  make_venv "$minor"
  builds+=("$(module_path "$minor")")
done
# The supported interpreters that cannot run here are built from their headers
# (staged, or from the sid chroot that scripts/test-sid.sh makes), so that each
# suite checks that it refuses them too.
first_python="$(venv_dir "${pythons%% *}")/bin/python"
for minor in $VELK_SUPPORTED_PYTHONS; do
  case " $pythons " in *" $minor "*) continue ;; esac
  headers=$(staged_headers "$minor" || true)
  sid_include="${VELK_SID_DIR:-/var/tmp/velk-chroots/sid}/usr/include/python$minor"
  if [ -z "$headers" ] && [ -f "$sid_include/Python.h" ]; then
    stage_python_headers "$minor" "$sid_include"
    headers=$(staged_headers "$minor")
  fi
  if [ -z "$headers" ]; then
    log "no headers of Python $minor here: the import refusal of its build is not checked"
    continue
  fi
  builds+=("$(foreign_build "$minor" "$headers" "$first_python")")
done
set +e

# Each suite loads the other interpreters' builds to check the import refusal.
export VELK_CORE_BUILDS
VELK_CORE_BUILDS=$(IFS=:; echo "${builds[*]}")

status=0
for minor in $pythons; do
  log "pytest under Python $minor"
  "$(venv_dir "$minor")/bin/python" -m pytest -q -p no:cacheprovider "$@" </dev/null
  rc=$?
  [ $rc -eq 0 ] || status=1
done
exit $status
