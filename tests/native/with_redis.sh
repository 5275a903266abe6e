#!/usr/bin/env bash
# Runs a command against a throwaway redis-server of its own on a free
# loopback port: with_redis.sh COMMAND [ARGS...]. The command finds the port
# in VELK_TEST_REDIS_PORT; its exit status is this script's.
set -uo pipefail

redis_server=$(command -v redis-server || echo /usr/bin/redis-server)
dir=$(mktemp -d "${TMPDIR:-/tmp}/velk-native.XXXXXX")
pid=

cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

source "$(dirname "${BASH_SOURCE[0]}")/server_pid.sh"

port=
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  # Below Linux's ephemeral range, so no outgoing connection holds it.
  candidate=$((20000 + RANDOM % 12000))
  [ -z "$(server_pid "$candidate" 2>/dev/null)" ] || continue
  "$redis_server" --port "$candidate" --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$dir" --logfile "$dir/redis.log" &
  pid=$!
  if wait_serving "$candidate" "$pid"; then
    port=$candidate
    break
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
done
if [ -z "$port" ]; then
  echo "with_redis.sh: redis-server did not start" >&2
  cat "$dir/redis.log" >&2 2>/dev/null
  exit 1
fi

VELK_TEST_REDIS_PORT=$port "$@"
