#!/usr/bin/env bash
# Runs a command against a throwaway Redis Cluster of its own while the
# cluster's slots move under it: with_cluster.sh COMMAND [ARGS...].
#
# Three masters (no replicas) on free loopback ports make the cluster; a
# fourth server waits beside it. Once the command creates the file named by
# VELK_TEST_CLUSTER_READY, the lowest VELK_TEST_CLUSTER_MOVING slots go
# round, twice: from the first master to the second, then (the fourth server
# having joined the cluster meanwhile) to the fourth, then back to the first;
# the file named by VELK_TEST_CLUSTER_MOVED appears once the moves have
# ended. The command finds the four ports, the seed's first, in
# VELK_TEST_CLUSTER_PORTS. The exit status is the command's, or 1 when it
# passed but a move failed.
set -uo pipefail

redis_server=$(command -v redis-server || echo /usr/bin/redis-server)
redis_cli=$(command -v redis-cli || echo /usr/bin/redis-cli)
dir=$(mktemp -d "${TMPDIR:-/tmp}/velk-cluster.XXXXXX")
pids=()
mover=
step_pid=
moving=128
rounds=2

cleanup() {
  local pid
  if [ -n "$mover" ]; then
    kill "$mover" 2>/dev/null
    wait "$mover" 2>/dev/null
  fi
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

source "$(dirname "${BASH_SOURCE[0]}")/server_pid.sh"

# Whether anything listens on a loopback port.
port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

cli() {
  "$redis_cli" -h 127.0.0.1 "$@"
}

# Starts a cluster-enabled server on a free port whose bus port (port +
# 10000) is free too, and prints the port.
start_node() {
  local candidate node_dir pid
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    # Port and bus port both below Linux's ephemeral range, so no outgoing
    # connection holds them.
    candidate=$((20000 + RANDOM % 2000))
    port_taken "$candidate" && continue
    port_taken $((candidate + 10000)) && continue
    node_dir="$dir/$candidate"
    mkdir -p "$node_dir"
    "$redis_server" --port "$candidate" --bind 127.0.0.1 --save "" --appendonly no \
      --cluster-enabled yes --cluster-config-file nodes.conf --cluster-node-timeout 1000 \
      --cluster-allow-replica-migration no \
      --dir "$node_dir" --logfile "$node_dir/redis.log" &
    pid=$!
    if wait_serving "$candidate" "$pid"; then
      pids+=("$pid")
      started=$candidate
      return 0
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    rm -rf "$node_dir"
  done
  echo "with_cluster.sh: redis-server did not start" >&2
  cat "$dir"/*/redis.log >&2 2>/dev/null
  return 1
}

# Waits until every node named agrees with the others on the slot map and
# no slot is half moved, as redis-cli checks it before a move.
wait_agreed() {
  for _ in $(seq 300); do  # up to 60 s
    cli --cluster check "127.0.0.1:$1" >"$dir/check.log" 2>&1 && return 0
    sleep 0.2
  done
  echo "with_cluster.sh: the cluster did not settle" >&2
  cat "$dir/check.log" >&2
  return 1
}

# wait_ok COUNT PORT...: waits until each node named lists COUNT nodes, all
# connected, and says cluster_state:ok (a node that has just joined says so
# last).
wait_ok() {
  local count=$1 port
  shift
  for port in "$@"; do
    for _ in $(seq 300); do  # up to 60 s
      if [ "$(cli -p "$port" CLUSTER NODES 2>/dev/null | grep -c ' connected')" -eq "$count" ] \
         && cli -p "$port" CLUSTER INFO 2>/dev/null | grep -q '^cluster_state:ok'; then
        continue 2
      fi
      sleep 0.2
    done
    echo "with_cluster.sh: node $port never saw $count nodes connected and cluster_state:ok" >&2
    return 1
  done
}

ports=()
for _ in 1 2 3 4; do
  start_node || exit 1
  ports+=("$started")
done
first=${ports[0]} second=${ports[1]} third=${ports[2]} newcomer=${ports[3]}

if ! cli --cluster create "127.0.0.1:$first" "127.0.0.1:$second" "127.0.0.1:$third" \
     --cluster-replicas 0 --cluster-yes >"$dir/create.log" 2>&1; then
  echo "with_cluster.sh: redis-cli --cluster create failed" >&2
  cat "$dir/create.log" >&2
  exit 1
fi
wait_ok 3 "$first" "$second" "$third" || exit 1
wait_agreed "$first" || exit 1
declare -A id
for port in "${ports[@]}"; do
  id[$port]=$(cli -p "$port" CLUSTER MYID) || exit 1
done

# Runs one redis-cli step of the moves, its output kept in moves.log. A TERM
# (the command has ended) stops the step under way too.
step() {
  printf "\n+ redis-cli %s\n" "$*" >>"$dir/moves.log"  # its output may end without one
  cli "$@" >>"$dir/moves.log" 2>&1 </dev/null &
  step_pid=$!
  wait "$step_pid"
}

# move FROM TO: the lowest $moving slots of FROM's go to TO.
move() {
  wait_agreed "$first" >>"$dir/moves.log" 2>&1 || return 1
  step --cluster reshard "127.0.0.1:$first" --cluster-from "${id[$1]}" --cluster-to "${id[$2]}" \
    --cluster-slots "$moving" --cluster-yes
}

moves() {
  trap - EXIT INT
  trap 'kill "$step_pid" 2>/dev/null; exit 143' TERM
  until [ -e "$dir/ready" ]; do  # ended by cleanup if the command ends first
    sleep 0.05
  done
  move "$first" "$second" || return 1
  step --cluster add-node "127.0.0.1:$newcomer" "127.0.0.1:$first" || return 1
  wait_ok ${#ports[@]} "${ports[@]}" >>"$dir/moves.log" 2>&1 || return 1
  for round in $(seq "$rounds"); do
    [ "$round" -eq 1 ] || move "$first" "$second" || return 1
    move "$second" "$newcomer" || return 1
    move "$newcomer" "$first" || return 1
  done
}

(
  if moves; then
    echo "moves done" >>"$dir/moves.log"
  else
    touch "$dir/moves.failed"
  fi
  touch "$dir/moved"
) &
mover=$!

VELK_TEST_CLUSTER_PORTS="${ports[*]}" VELK_TEST_CLUSTER_MOVING=$moving \
  VELK_TEST_CLUSTER_READY="$dir/ready" VELK_TEST_CLUSTER_MOVED="$dir/moved" "$@"
status=$?
if [ -e "$dir/moves.failed" ]; then
  echo "with_cluster.sh: moving the slots failed; the end of redis-cli's output:" >&2
  tail -n 40 "$dir/moves.log" >&2
  [ $status -ne 0 ] || status=1
fi
exit $status
