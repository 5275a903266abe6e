#!/usr/bin/env bash
# Sets up and runs the instruction-count benchmark (bench/instructions.py):
# every contender under valgrind's callgrind against a throwaway local
# redis-server. Other arguments go to bench/instructions.py, for example:
#   bash scripts/bench-instructions.sh --markdown bench/out/instructions.md
#   bash scripts/bench-instructions.sh --only eval_sha --repeat 2
#   bash scripts/bench-instructions.sh --only eval_sha eval_sha_pipeline_5   # pipeline of 5, per call
#   bash scripts/bench-instructions.sh --ref 00d50ad --markdown bench/out/before.md
#
# It installs the Debian packages the project needs and valgrind, uses the
# benchmarks' venv .venv/bench (Python 3.13 with redis[hiredis], shared with
# scripts/bench.sh), builds _velk_core into it and compiles bench/floor.c and
# bench/fixed_clock.c.
# Build trees live under bench/out/.
#
# The engine is built from the work tree as it is; --ref COMMIT (or
# VELK_BENCH_REF=COMMIT, as for scripts/bench.sh) builds a committed version
# instead, exported with git archive into bench/out/, the work tree untouched.
# The module is built as for scripts/bench.sh (Release, the same flags) but its
# symbols are kept, so that profiles name its functions: pybind11 strips a
# Release module after linking with CMAKE_STRIP, here a command that does
# nothing. Stripping removes symbols only, so the code is the same. These
# builds have trees of their own (bench/out/build/engine-symbols-*).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

ref="${VELK_BENCH_REF:-}"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ref) [ $# -ge 2 ] || { echo "--ref needs a commit" >&2; exit 2; }; ref=$2; shift 2 ;;
    --ref=*) ref=${1#--ref=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done

out="$VELK_ROOT/bench/out"

VELK_DEBS="$VELK_DEBS valgrind" install_debian_packages
bench_venv 'redis[hiredis]'
VELK_BENCH_BUILD_NAME=engine-symbols bench_engine "$ref" \
  -C cmake.define.CMAKE_STRIP=/bin/true -C install.strip=false

log "compiling bench/floor.c and bench/fixed_clock.c"
mkdir -p "$out/build"
# shellcheck disable=SC2046  # pkg-config prints several words on purpose
cc -O2 bench/floor.c $(pkg-config --cflags --libs hiredis) -o "$out/build/floor"
cc -O2 -shared -fPIC bench/fixed_clock.c -o "$out/build/fixed_clock.so" -ldl

exec "$VELK_BENCH_VENV/bin/python" bench/instructions.py --floor-bin "$out/build/floor" \
  --fixed-clock "$out/build/fixed_clock.so" ${args[@]+"${args[@]}"}
