#!/usr/bin/env bash
# Sets up and runs the round-trip benchmark (bench/run.py) against a throwaway
# local redis-server. Arguments go to bench/run.py, for example:
#   bash scripts/bench.sh --smoke
#   bash scripts/bench.sh --markdown bench/out/report.md --plot bench/latency.png
# With --concurrency first, it runs the concurrency benchmark
# (bench/concurrency.py: many threads on one client, through a delaying
# proxy as well) instead, and the other arguments go to that:
#   bash scripts/bench.sh --concurrency --smoke
#
# It installs the Debian packages the project needs, keeps its own venv in
# .venv/bench (Python 3.13, with matplotlib and redis[hiredis]; the project's
# .venv/py3.12 and .venv/py3.13 are left alone), builds _velk_core into it and
# compiles bench/limit.c. Build trees live under bench/out/.
#
# The engine is built from the work tree as it is; VELK_BENCH_REF=<commit>
# builds a committed version instead (exported with git archive into
# bench/out/, the work tree untouched).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

program=run
if [ "${1:-}" = --concurrency ]; then
  program=concurrency
  shift
fi

out="$VELK_ROOT/bench/out"
venv="$VELK_ROOT/.venv/bench"

install_debian_packages

if [ ! -x "$venv/bin/python" ]; then
  python=$(find_python 3.13) || { echo "no Python 3.13 found (pyenv or /usr/bin)" >&2; exit 1; }
  if [ "$python" = /usr/bin/python3.13 ]; then
    # Debian's own interpreter keeps venv support and headers in packages of their own.
    VELK_DEBS="python3.13-venv python3.13-dev" install_debian_packages
  fi
  log "creating $venv from $python"
  "$python" -m venv "$venv"
  pip_quiet "$venv/bin/python" install --upgrade pip
fi
log "installing matplotlib and redis[hiredis] into $venv"
pip_quiet "$venv/bin/python" install matplotlib 'redis[hiredis]'

if [ -n "${VELK_BENCH_REF:-}" ]; then
  commit=$(git rev-parse --verify "${VELK_BENCH_REF}^{commit}")
  source_dir="$out/src-$commit"
  if [ ! -d "$source_dir" ]; then
    log "exporting commit $commit to $source_dir"
    rm -rf "$source_dir.partial"
    mkdir -p "$source_dir.partial"
    git archive "$commit" | tar -x -C "$source_dir.partial"
    mv "$source_dir.partial" "$source_dir"
  fi
  build_dir="$out/build/engine-$commit/{wheel_tag}"
  engine="built from commit $commit"
else
  source_dir="$VELK_ROOT"
  build_dir="$out/build/engine-worktree/{wheel_tag}"
  engine="built from the work tree at $(git rev-parse --short HEAD)"
  if [ -n "$(git status --porcelain -- src CMakeLists.txt pyproject.toml)" ]; then
    engine="$engine, with uncommitted changes"
  fi
fi
log "building and installing _velk_core ($engine) into $venv"
pip_quiet "$venv/bin/python" install --force-reinstall --no-deps \
  -C "build-dir=$build_dir" "$source_dir"

export VELK_BENCH_ENGINE="$engine"
if [ "$program" = concurrency ]; then
  exec "$venv/bin/python" bench/concurrency.py "$@"
fi

log "compiling bench/limit.c"
mkdir -p "$out/build"
# shellcheck disable=SC2046  # pkg-config prints several words on purpose
cc -O2 bench/limit.c $(pkg-config --cflags --libs hiredis) -o "$out/build/limit"

exec "$venv/bin/python" bench/run.py --limit-bin "$out/build/limit" "$@"
