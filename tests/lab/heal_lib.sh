# shellcheck shell=bash
# Pieces shared by the tunnel-healing test and its benchmark, on top of the
# lab (source lab.sh first): the server's tunnel process, a client that
# pings the server without pause, and the moment its pings are answered
# again.

HEAL_PIDFILE=/var/run/veyra_user.pid
HEAL_SERVER_TUNNEL=100.100.100.1

# heal_ts_pid N: the pid of server N's tunnel process, "" when none runs.
heal_ts_pid() {
  local pid
  pid=$(lab_exec "$1" cat "$HEAL_PIDFILE" 2>/dev/null) || return 0
  [ -n "$pid" ] && [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null && echo "$pid"
  return 0
}

# heal_wait_tunnel N SECONDS [OLD_PID]: until server N's interface is up
# with its address, behind a tunnel process other than OLD_PID. Prints the new process's pid
# ("" for a kernel interface); returns 1 on time-out.
heal_wait_tunnel() {
  local n=$1 old=${3:-} pid
  for _ in $(seq $(( $2 * 20 ))); do
    pid=$(heal_ts_pid "$n")
    if lab_exec "$n" ip -4 -o addr show dev vy 2>/dev/null | grep -q " $HEAL_SERVER_TUNNEL/" && [ "$pid" != "$old" ] &&
      { [ -n "$pid" ] || [ -z "$old" ]; }; then
      echo "$pid"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# heal_ping_start NAME: client NAME pings the server every 0.1 s with time
# stamps into $LAB_DIR/NAME.ping; its pid goes to HEAL_PINGER[NAME].
declare -A HEAL_PINGER=()
heal_ping_start() {
  lab_client_exec "$1" ping -D -n -i 0.1 -W 1 "$HEAL_SERVER_TUNNEL" >"$LAB_DIR/$1.ping" 2>&1 &
  HEAL_PINGER[$1]=$!
}
heal_ping_stop() {
  [ -n "${HEAL_PINGER[$1]:-}" ] || return 0
  kill "${HEAL_PINGER[$1]}" 2>/dev/null
  wait "${HEAL_PINGER[$1]}" 2>/dev/null
  unset "HEAL_PINGER[$1]"
}

heal_now() { date +%s.%N; }

# heal_first_reply NAME SINCE SECONDS: waits up to SECONDS for the first
# answered ping of client NAME sent after SINCE (seconds since the epoch)
# and prints how long after SINCE it came; returns 1 on time-out.
heal_first_reply() {
  local name=$1 since=$2 at
  for _ in $(seq $(( $3 * 20 ))); do
    at=$(awk -v s="$since" '/bytes from/ { t = substr($1, 2, length($1) - 2); if (t + 0 > s + 0) { print t; exit } }' \
      "$LAB_DIR/$name.ping")
    if [ -n "$at" ]; then
      awk -v a="$at" -v s="$since" 'BEGIN { printf "%.2f\n", a - s }'
      return 0
    fi
    sleep 0.05
  done
  return 1
}
