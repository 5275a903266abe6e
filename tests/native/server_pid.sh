# Sourced by with_redis.sh and with_cluster.sh: probes of a local server.
# Prints the process id of the server answering on a loopback port (from
# INFO), nothing when none answers.
server_pid() {
  local line
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 0
  printf 'INFO server\r\n' >&3
  while IFS= read -r -t 2 line <&3; do
    case $line in
      process_id:*) line=${line#process_id:}; echo "${line%$'\r'}"; break ;;
    esac
  done
  exec 3<&- 3>&-
}

# wait_serving PORT PID: waits up to 10 s for process PID to answer on PORT;
# fails at once if it exits.
wait_serving() {
  for _ in $(seq 100); do
    kill -0 "$2" 2>/dev/null || return 1
    [ "$(server_pid "$1" 2>/dev/null)" != "$2" ] || return 0
    sleep 0.1
  done
  return 1
}
