#!/usr/bin/env bash
# Two hundred live WireGuard clients at one server of a three-server lab,
# played by one veyra-swarm process: the servers keep listing each other
# online, the clients reach the other two servers' devices, a client of
# server 2 reaches servers 1 and 3, logins work everywhere, clients that
# miss the handshake window log in again, and a server stopped and started
# again rejoins and gets the clients back.
#
#                    bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────┬──────────┬──────────┬──────────┬──────────┐
#   s1 .1      s2 .2      s3 .3      c1 .101    c2 .102
#   c1: veyra-swarm, users swarm-1 .. swarm-200 logged in at s1 and live
#   c2: veyra-swarm, swarm-201 at s2, swarm-202 at s3, swarm-203 at s1,
#       swarm-204 .. swarm-243 at s2 at two handshakes a second
#
# usage: swarm_lab_test.sh VEYRA VEYRA_SWARM
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

swarm=$(readlink -f "$2")
[ -x "$swarm" ] || { echo "SKIP: no swarm tool at $2"; exit 77; }
command -v wg >/dev/null || { echo "SKIP: wg is not installed"; exit 77; }
lab_test_init "$1"

CLIENTS=200
# Users of the slowly paced swarm at server 2 (after swarm-201 .. 203).
SLOW_FIRST=204
SLOW_CLIENTS=40
SWARM_PIDS=()
# The swarms are ended by pid before the lab goes.
stop_swarms() {
  local p
  for p in "${SWARM_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${SWARM_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  SWARM_PIDS=()
}
trap 'stop_swarms; lab_teardown' EXIT
trap 'stop_swarms; lab_teardown; exit 130' INT
trap 'stop_swarms; lab_teardown; exit 143' TERM

fail() { stop_swarms; lab_fail "$@"; }
ok() { lab_ok "$@"; }

# Tunnel addresses of server N's device peers, one a line.
peer_addresses() { lab_exec "$1" wg show vy allowed-ips | awk '{ for (i = 2; i <= NF; i++) print $i }'; }
# How many of the swarm's first COUNT addresses server N holds.
swarm_peers_at() { peer_addresses "$1" | grep -c '^100\.100\.60\.' ; }
# How often server N's log reports server ID (newly) online.
online_reports() { lab_server_log "$1" | grep -cE "^$(printf '\t')\"clusterIP\": \"$LAB_NET\.$2\""; }
# waits until CMD... succeeds, for up to SECONDS.
wait_for() {
  local seconds=$1 i
  shift
  for i in $(seq $(( seconds * 4 ))); do
    "$@" && return 0
    sleep 0.25
  done
  return 1
}
has_all() { [ "$(swarm_peers_at "$1")" -ge "$2" ]; }
holds() { peer_addresses "$1" | grep -qx "$2"; }
ready_with() { grep -qx "live $2" "$1" 2>/dev/null; }

lab_cluster_meshed 3 || fail "cluster did not come up"

VEYRA_BENCH_PASSWORD=$(head -c 18 /dev/urandom | base64)
export VEYRA_BENCH_PASSWORD
lab_exec 1 "$swarm" seed --db "$LAB_DB" --first 1 --users "$CLIENTS" >/dev/null || fail "seeding server 1"
lab_exec 2 "$swarm" seed --db "$LAB_DB" --first 201 --users 1 >/dev/null || fail "seeding server 2"
lab_exec 3 "$swarm" seed --db "$LAB_DB" --first 202 --users 1 >/dev/null || fail "seeding server 3"
lab_exec 1 "$swarm" seed --db "$LAB_DB" --first 203 --users 1 >/dev/null || fail "seeding server 1"

declare -A before
for n in 1 2 3; do for id in 1 2 3; do [ "$n" = "$id" ] || before[$n.$id]=$(online_reports "$n" "$id"); done; done

lab_client c1 101
lab_client c2 102
t0=$(date +%s.%N)
# Straight through ip netns exec, which becomes the swarm: $! is its pid.
ip netns exec "$LAB_PREFIX-c1" "$swarm" run --server "$(lab_ip 1)" --first 1 --users "$CLIENTS" \
  --ready "$LAB_DIR/c1.ready" >"$LAB_DIR/c1.out" 2>&1 &
SWARM_PIDS+=($!)
wait_for 90 ready_with "$LAB_DIR/c1.ready" "$CLIENTS" || fail "swarm at server 1: $(cat "$LAB_DIR/c1.out")"
echo "   ($(grep -m1 logins "$LAB_DIR/c1.out" | sed 's/^swarm: //'))"
[ "$(swarm_peers_at 1)" -ge "$CLIENTS" ] || fail "server 1 holds $(swarm_peers_at 1) swarm peers"
ok "$CLIENTS swarm clients logged in and live at server 1 in $(awk -v t="$t0" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - t }') s"

for n in 2 3; do
  wait_for 20 has_all "$n" "$CLIENTS" || fail "server $n holds $(swarm_peers_at "$n") of the $CLIENTS swarm peers"
done
ok "servers 2 and 3 hold all $CLIENTS clients of server 1"

ip netns exec "$LAB_PREFIX-c2" "$swarm" run --server "$(lab_ip 2)" --first 201 --users 1 \
  --ready "$LAB_DIR/c2.ready" >"$LAB_DIR/c2.out" 2>&1 &
SWARM_PIDS+=($!)
wait_for 30 ready_with "$LAB_DIR/c2.ready" 1 || fail "login at server 2: $(cat "$LAB_DIR/c2.out")"
for n in 1 3; do
  wait_for 15 holds "$n" 100.100.60.201/32 || fail "the client of server 2 did not reach server $n"
done
ok "a client logged in at server 2 appears at servers 1 and 3"

for pair in 3:202 1:203; do
  n=${pair%%:*} user=${pair##*:}
  lab_client_exec c2 timeout 60 "$swarm" run --server "$(lab_ip "$n")" --first "$user" --users 1 --seconds 1 \
    >"$LAB_DIR/c2-$n.out" 2>&1 || fail "login at server $n: $(cat "$LAB_DIR/c2-$n.out")"
done
ok "logins work at all three servers with $CLIENTS clients online"

# Initiations paced at two a second: the last of 40 clients logged in at
# once come after server 2 dropped them (15 s without a handshake); they
# log in again and come up.
lab_exec 2 "$swarm" seed --db "$LAB_DB" --first "$SLOW_FIRST" --users "$SLOW_CLIENTS" >/dev/null ||
  fail "seeding server 2"
lab_client_exec c2 timeout 150 "$swarm" run --server "$(lab_ip 2)" --first "$SLOW_FIRST" --users "$SLOW_CLIENTS" \
  --rate 2 --seconds 1 >"$LAB_DIR/slow.out" 2>&1 || fail "slow clients at server 2: $(cat "$LAB_DIR/slow.out")"
again=$(sed -n 's/.* \([0-9]*\) logins again)$/\1/p' "$LAB_DIR/slow.out")
grep -q "^swarm: $SLOW_CLIENTS of $SLOW_CLIENTS clients live" "$LAB_DIR/slow.out" && [ "${again:-0}" -gt 0 ] ||
  fail "slow clients at server 2: $(cat "$LAB_DIR/slow.out")"
ok "$again of $SLOW_CLIENTS clients too slow for the handshake window logged in again, and all came up"

for n in 1 2 3; do
  for id in 1 2 3; do
    [ "$n" = "$id" ] && continue
    [ "$(online_reports "$n" "$id")" = "${before[$n.$id]}" ] ||
      fail "server $n lost server $id for a while: $(lab_server_log "$n" | grep -F '[err]' | tail -5)"
  done
done
lab_server_log 1 | grep -F '[err]online list' && fail "server 1 failed to fetch an online list"
ok "every server listed the others online throughout"

lab_stop 3
sleep 1
lab_exec 3 service veyra start >/dev/null 2>&1 || fail "restart of server 3"
# Server 1 may still hold server 3's entry when it is back (same uuid, less
# than 9 s away), so the new lines are looked for at server 3 only; that
# server 1 hears server 3 again shows in a client logged in there.
back() { [ "$(online_reports 3 1)" -gt "${before[3.1]}" ] && [ "$(online_reports 3 2)" -gt "${before[3.2]}" ]; }
wait_for 30 back || fail "server 3 did not list servers 1 and 2 online after its restart"
wait_for 30 has_all 3 "$CLIENTS" || fail "server 3 holds $(swarm_peers_at 3) swarm peers after its restart"
ip netns exec "$LAB_PREFIX-c2" "$swarm" run --server "$(lab_ip 3)" --first 202 --users 1 \
  --ready "$LAB_DIR/c3.ready" >"$LAB_DIR/c3.out" 2>&1 &
SWARM_PIDS+=($!)
wait_for 30 ready_with "$LAB_DIR/c3.ready" 1 || fail "login at server 3 after its restart: $(cat "$LAB_DIR/c3.out")"
wait_for 15 holds 1 100.100.60.202/32 || fail "a client of the restarted server 3 did not reach server 1"
ok "a server stopped and started again rejoins: it lists the others, holds the swarm's clients again, and its clients reach server 1"
echo "   heartbeat datagrams at server 2 (bytes): $(lab_exec 2 grep -o 'Received data length: [0-9]*' /var/log/veyra.log |
  awk '{ print $4 }' | sort -n | uniq | tr '\n' ' ')"
