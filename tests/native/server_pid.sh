# Sourced by with_redis.sh and with_cluster.sh.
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
