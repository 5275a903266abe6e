#!/usr/bin/env bash
# Sets up and runs the round-trip benchmark (bench/run.py) against a throwaway
# local redis-server. Arguments go to bench/run.py, for example:
#   bash scripts/bench.sh --smoke
#   bash scripts/bench.sh --markdown bench/out/report.md --plot bench/latency.png
# With --concurrency first, it runs the concurrency benchmark
# (bench/concurrency.py: many threads on one client, through a delaying
# proxy as well) instead, and the other arguments go to that:
#   bash scripts/bench.sh --concurrency --smoke
# With --cluster first, it runs the cluster benchmark (bench/cluster.py:
# cluster mode against single-node mode) instead:
#   bash scripts/bench.sh --cluster --smoke
# With --asyncio first, it runs the asyncio benchmark (bench/asyncio_bench.py:
# AsyncRedisClient against asyncio.to_thread, redis.asyncio and valkey-glide)
# instead; it installs valkey-glide too, and a failed install of it only makes
# that contender unavailable in the report:
#   bash scripts/bench.sh --asyncio --smoke
# With --pipeline first, it runs the pipeline benchmark (bench/pipeline.py:
# five scripts per request as one engine pipeline, against five sequential
# calls, a plain hiredis pipeline in C, redis-py and valkey-glide pipelines,
# asyncio.gather, and a cluster pipeline spread over three masters) instead;
# it installs valkey-glide-sync too (a failed install only makes that
# contender unavailable) and compiles bench/pipeline_floor.c:
#   bash scripts/bench.sh --pipeline --smoke
# With --failover first, it runs the failover benchmark (bench/failover.py:
# how soon calls flow again after a Sentinel failover, forced or by a killed
# master, for both clients) instead:
#   bash scripts/bench.sh --failover --smoke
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
case "${1:-}" in
  --concurrency) program=concurrency; shift ;;
  --cluster) program=cluster; shift ;;
  --asyncio) program=asyncio_bench; shift ;;
  --pipeline) program=pipeline; shift ;;
  --failover) program=failover; shift ;;
esac

out="$VELK_ROOT/bench/out"

install_debian_packages
bench_venv matplotlib 'redis[hiredis]'
if [ "$program" = asyncio_bench ]; then
  log "installing valkey-glide into $VELK_BENCH_VENV"
  pip_quiet "$VELK_BENCH_VENV/bin/python" install valkey-glide \
    || log "valkey-glide could not be installed: the asyncio benchmark reports it as unavailable"
fi
if [ "$program" = pipeline ]; then
  log "installing valkey-glide-sync into $VELK_BENCH_VENV"
  pip_quiet "$VELK_BENCH_VENV/bin/python" install valkey-glide-sync \
    || log "valkey-glide-sync could not be installed: the pipeline benchmark reports it as unavailable"
fi
bench_engine "${VELK_BENCH_REF:-}"

if [ "$program" = pipeline ]; then
  log "compiling bench/pipeline_floor.c"
  mkdir -p "$out/build"
  # shellcheck disable=SC2046  # pkg-config prints several words on purpose
  cc -O2 bench/pipeline_floor.c $(pkg-config --cflags --libs hiredis) -o "$out/build/pipeline_floor"
  exec "$VELK_BENCH_VENV/bin/python" bench/pipeline.py --floor-bin "$out/build/pipeline_floor" "$@"
fi

if [ "$program" != run ]; then
  exec "$VELK_BENCH_VENV/bin/python" "bench/$program.py" "$@"
fi

log "compiling bench/limit.c"
mkdir -p "$out/build"
# shellcheck disable=SC2046  # pkg-config prints several words on purpose
cc -O2 bench/limit.c $(pkg-config --cflags --libs hiredis) -o "$out/build/limit"

exec "$VELK_BENCH_VENV/bin/python" bench/run.py --limit-bin "$out/build/limit" "$@"
