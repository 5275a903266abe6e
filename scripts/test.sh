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
set +e

# Each suite loads the other interpreter's build to check the import refusal.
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
