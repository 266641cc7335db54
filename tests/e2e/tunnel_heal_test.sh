#!/usr/bin/env bash
# The secure network heals itself when its tunnel process dies, in a
# one-server lab with real WireGuard clients (wireguard-go + wg):
#
#          bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────────────┬─────────────────┬─────────────────┐
#   s1 10.213.0.1      c1 10.213.0.101     c2 10.213.0.102
#     veyra ── veyra ts (TUN vy, 100.100.100.1)
#   c1: bob, pings the server throughout;  c2: carol (from step 4 on)
#
# 1. kill -9 of ts while c1 pings: pings answered again within 5 s, with
#    the same keys (no new login); `veyra status` says the tunnel restarts.
# 2. kill -9 of ts ten times in a row: one exit line per restart, each with
#    the wait its attempt number gives (0.5 s doubling, capped at 2 s here
#    through VEYRA_TUNNEL_RESTART_CAP_MS so the series stays short), and the
#    tunnel back after the last one; the daemon still runs.
# 3. The daemon's own stop (SIGTERM): exit 0, ts ended, no interface, no
#    restart logged.
# 4. `service veyra restart` with c1 and c2 connected: both answered again
#    within 5 s of the command's return, with the same keys.
# Connectors are not in the product yet; the check that a connector's
# network comes back is left out.
#
# usage: tunnel_heal_test.sh VEYRA VEYRA_CLIENT
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"
# shellcheck source=../lab/heal_lib.sh
. "$here/../lab/heal_lib.sh"

lab_test_init "$1" "$2"

DB=/var/lib/Veyra/db/veyra.db
CAP_MS=2000
log_mark=0

fail() {
  echo "FAIL: $*"
  echo "--- server log"; lab_server_log 1 | grep -v "Received data" | tail -40
  exit 1
}
ok() { echo "ok: $*"; }

sm3() { printf %s "$1" | openssl dgst -sm3 -r | cut -d' ' -f1; }
add_user() {
  lab_exec 1 sqlite3 "$DB" "INSERT INTO user (id, username, password, nick_name, tunnel_address, is_admin, create_at, update_at)
    VALUES ('$1', '$2', '$(sm3 "$3")', '$2', '$4', 0, datetime('now'), datetime('now'));" || fail "seeding $2"
}
peer_with() { lab_exec 1 wg show vy allowed-ips | awk -v a="$1" '$2 == a { print $1 }'; }
since_mark() { lab_server_log 1 | tail -n "+$((log_mark + 1))"; }
# `veyra status` says the tunnel restarts (asked for up to 0.5 s: the
# daemon learns of the kill a moment after it); the line after the
# database path.
status=""
restarting_shown() {
  for _ in $(seq 10); do
    status=$(lab_exec 1 /usr/bin/veyra status 2>/dev/null | sed -n 2p)
    [ "$status" = "安全网络重启中" ] && return 0
    sleep 0.05
  done
  return 1
}
exit_lines() { lab_server_log 1 | grep -c '安全网络进程已退出' || true; }
restarted_lines() { lab_server_log 1 | grep -c '安全网络已重启' || true; }
# wait_restarted N: until the supervisor has logged N finished restarts. A
# new process is up before its restart has put the peers back; a kill in
# that window makes the attempt fail instead of being seen as an exit.
wait_restarted() {
  for _ in $(seq 300); do
    [ "$(restarted_lines)" -ge "$1" ] && return 0
    sleep 0.05
  done
  return 1
}

lab_cluster_up 1 || fail "server did not come up"
add_user 0000000000000000000000000000b0b0 bob Bob-Pass-1 100.100.60.2/32
add_user 0000000000000000000000000000ca01 carol Carol-Pass-1 100.100.60.3/32
lab_client c1 101
lab_client c2 102
mkdir -p "$LAB_DIR/c1" "$LAB_DIR/c2"

# The daemon directly, with the short cap; the installed service returns in 4.
lab_exec 1 service veyra stop >/dev/null 2>&1 || fail "the installed service did not stop"
export VEYRA_TUNNEL_RESTART_CAP_MS=$CAP_MS
lab_start 1
unset VEYRA_TUNNEL_RESTART_CAP_MS
ts=$(heal_wait_tunnel 1 20) || fail "no tunnel after the daemon's start"
[ -n "$ts" ] || { echo "SKIP: the kernel's WireGuard serves the tunnel, there is no tunnel process"; exit 0; }

# The web servers start after the tunnel.
login() {
  for _ in $(seq 20); do
    lab_client_login "$@" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}
login c1 1 bob Bob-Pass-1 || fail "bob's login"
lab_client_up c1 || fail "c1 tunnel up"
lab_client_exec c1 ping -c 1 -w 10 "$HEAL_SERVER_TUNNEL" >/dev/null || fail "c1 cannot ping the server"
bob_key=$(peer_with 100.100.60.2/32)
[ -n "$bob_key" ] || fail "no peer for bob"
heal_ping_start c1
sleep 4  # the heartbeat job has seen bob's endpoint

# --- 1. one kill -------------------------------------------------------------
t_kill=$(heal_now)
kill -9 "$ts"
restarting_shown || fail "status right after the kill: '$status'"
outage=$(heal_first_reply c1 "$t_kill" 10) || fail "no ping answered 10 s after the kill"
echo "   (pings answered again $outage s after the kill)"
awk -v t="$outage" 'BEGIN { exit !(t <= 5) }' || fail "pings came back only after $outage s"
[ "$(peer_with 100.100.60.2/32)" = "$bob_key" ] || fail "bob's peer changed: $(lab_exec 1 wg show vy allowed-ips)"
[ "$(exit_lines)" = 1 ] || fail "$(exit_lines) exit lines for one kill"
ok "a killed tunnel process is back with its clients within 5 s, no new login"

# --- 2. ten kills in a row -----------------------------------------------------
ts=$(heal_wait_tunnel 1 10) || fail "no tunnel process after the first kill"
wait_restarted 1 || fail "the first restart did not finish"
for i in $(seq 10); do
  kill -9 "$ts"
  [ "$i" = 10 ] && break
  ts=$(heal_wait_tunnel 1 15 "$ts") || fail "no new tunnel process after kill $i"
  [ -n "$ts" ] || fail "the interface came back without a tunnel process after kill $i"
  wait_restarted $((i + 1)) || fail "restart $((i + 1)) not finished 15 s after kill $i"
done
restarting_shown || fail "status during the last back-off: '$status'"
t_last=$(heal_now)
outage=$(heal_first_reply c1 "$t_last" 15) || fail "no ping answered 15 s after the last kill"
echo "   (back $outage s after the last of ten kills)"
[ "$(exit_lines)" = 11 ] || fail "$(exit_lines) exit lines for eleven kills"
# Each exit line names its attempt and the wait that attempt gets.
bad=$(lab_server_log 1 | grep -o '第[0-9]*次重启, [0-9.]*秒后开始' | sed 's/第\([0-9]*\)次重启, \([0-9.]*\)秒后开始/\1 \2/' |
  awk -v cap="$CAP_MS" '{ want = 0.5 * 2 ^ ($1 - 1); if (want > cap / 1000) want = cap / 1000; if ($2 + 0 != want) print }')
[ -z "$bad" ] || fail "waits that do not fit their attempt: $bad"
waits=$(lab_server_log 1 | grep -o '[0-9.]*秒后开始' | tr '\n' ' ')
echo "   (waits: $waits)"
[ "$(lab_server_log 1 | grep -c '安全网络已重启')" = 11 ] || fail "not every restart logged its success"
daemon=$(lab_daemon_pid 1) || fail "no daemon"
kill -0 "$daemon" 2>/dev/null || fail "the daemon is gone"
[ "$(peer_with 100.100.60.2/32)" = "$bob_key" ] || fail "bob's peer changed after ten kills"
ok "ten kills in a row: one line per restart with a growing wait, the tunnel back after the last"

# --- 3. the daemon's own stop ------------------------------------------------------
ts=$(heal_wait_tunnel 1 10) || fail "no tunnel before the stop"
heal_ping_stop c1
log_mark=$(lab_server_log 1 | wc -l)
kill -TERM "$daemon"
lab_wait_exit 1 30 || fail "the daemon did not stop"
[ "$LAB_EXIT_STATUS" = 0 ] || fail "the daemon stopped with status $LAB_EXIT_STATUS"
for _ in $(seq 20); do [ -e "/proc/$ts" ] || break; sleep 0.1; done
[ -e "/proc/$ts" ] && ! grep -q '^State:.*Z' "/proc/$ts/status" && fail "ts $ts outlived the stop"
lab_exec 1 ip link show vy >/dev/null 2>&1 && fail "the interface outlived the stop"
since_mark | grep -q '安全网络进程已退出' && fail "the daemon's own stop was taken for a crash"
ok "the daemon's stop ends ts and leaves no interface, with no restart"

# --- 4. service veyra restart with two clients ---------------------------------------
lab_exec 1 service veyra start >/dev/null 2>&1 || fail "service start"
heal_wait_tunnel 1 20 >/dev/null || fail "no tunnel after the service start"
lab_client_exec c1 ping -c 1 -w 10 "$HEAL_SERVER_TUNNEL" >/dev/null || fail "bob is not back after the start"
login c2 1 carol Carol-Pass-1 || fail "carol's login"
lab_client_up c2 || fail "c2 tunnel up"
lab_client_exec c2 ping -c 1 -w 10 "$HEAL_SERVER_TUNNEL" >/dev/null || fail "c2 cannot ping the server"
carol_key=$(peer_with 100.100.60.3/32)
sleep 4  # carol's endpoint seen
heal_ping_start c1
heal_ping_start c2
lab_exec 1 service veyra restart >/dev/null 2>&1 || fail "service restart"
t_start=$(heal_now)
for c in c1 c2; do
  back=$(heal_first_reply "$c" "$t_start" 10) || fail "$c not answered 10 s after the restart"
  echo "   ($c answered $back s after the restart command returned)"
  awk -v t="$back" 'BEGIN { exit !(t <= 5) }' || fail "$c back only after $back s"
done
[ "$(peer_with 100.100.60.2/32)" = "$bob_key" ] || fail "bob's key changed across the restart"
[ "$(peer_with 100.100.60.3/32)" = "$carol_key" ] || fail "carol's key changed across the restart"
heal_ping_stop c1
heal_ping_stop c2
ok "service veyra restart: both clients back within 5 s with the keys they had"
