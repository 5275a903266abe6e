#!/usr/bin/env bash
# Soak test (bench/soak.py) of the module installed in each venv: a million
# eval_script calls on one client by default, against a throwaway local
# redis-server. Fails when resident memory grows by 1 MB or more after the
# warm-up, when the number of open file descriptors changes, or on a wrong
# result. Arguments go to bench/soak.py, for example:
#   bash scripts/soak.sh --calls 20000         # short version (CI)
# SOAK_PYTHONS="3.13" limits the interpreters (default: every supported one found here).
# Needs the venvs that scripts/test.sh sets up; installs nothing.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

passed=0
failed=0
for minor in ${SOAK_PYTHONS:-$(available_pythons)}; do
  python="$(venv_dir "$minor")/bin/python"
  if [ ! -x "$python" ]; then
    echo "no venv for Python $minor: run scripts/test.sh first" >&2
    failed=$((failed + 1))
    continue
  fi
  log "soak under Python $minor"
  if "$python" bench/soak.py "$@" </dev/null; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "soak: $passed passed, $failed failed"
[ $failed -eq 0 ]
