#!/usr/bin/env bash
# Runs every test under every supported interpreter (CPython 3.12 to 3.15),
# after setting up: those found here (pyenv or /usr/bin) here, the others in
# the Debian sid chroot of scripts/test-sid.sh. VELK_PYTHONS="3.12 3.13" runs
# only the ones named, here. Extra arguments go to pytest; the tests start
# the server binary named by VELK_REDIS_SERVER (default: redis-server).
set -uo pipefail
cd "$(dirname "$0")/.."
narrowed=${VELK_PYTHONS:-}
source scripts/lib.sh
set -e
install_debian_packages
pythons=$(available_pythons)

# Every supported interpreter that is not here runs in the Debian sid chroot,
# which has 3.14 and 3.15 (unless VELK_PYTHONS names the interpreters to run).
# First, because the builds here then also get checked against those.
sid_status=0
missing=$(for minor in $VELK_SUPPORTED_PYTHONS; do case " $pythons " in *" $minor "*) ;; *) echo "$minor" ;; esac; done)
if [ -z "$narrowed" ] && [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    log "Python $(echo $missing) not here: running them in the Debian sid chroot (scripts/test-sid.sh)"
    bash scripts/test-sid.sh "$@" || sid_status=1
  else
    log "Python $(echo $missing) not here, and scripts/test-sid.sh needs root: they are not tested"
    sid_status=1
  fi
fi
builds=()
for minor in $pythons; do
  make_venv "$minor"
  builds+=("$(module_path "$minor")")
done
# The supported interpreters that cannot run here are built from their headers
# (staged, or from the sid chroot that scripts/test-sid.sh makes), so that each
# suite checks that it refuses them too.
first_python="$(venv_dir "${pythons%% *}")/bin/python"
for minor in $missing; do
  if ! headers=$(foreign_headers "$minor"); then
    log "no headers of Python $minor here: the import refusal of its build is not checked"
    continue
  fi
  builds+=("$(foreign_build "$minor" "$headers" "$first_python")")
done
set +e

# Each suite loads the other interpreters' builds to check the import refusal.
export VELK_CORE_BUILDS
VELK_CORE_BUILDS=$(IFS=:; echo "${builds[*]}")

status=$sid_status
for minor in $pythons; do
  log "pytest under Python $minor"
  "$(venv_dir "$minor")/bin/python" -m pytest -q -p no:cacheprovider "$@" </dev/null
  rc=$?
  [ $rc -eq 0 ] || status=1
done
exit $status
