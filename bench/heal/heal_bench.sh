#!/usr/bin/env bash
# The outage a client sees when the server's tunnel heals itself: the time
# from the event to the client's first answered ping (pinging every 0.1 s),
# median of 5, for a kill -9 of the tunnel process and for `service veyra
# restart`. Prints the figures; nothing is asserted. One server and one
# client in the lab, removed when this script ends.
#
#   lab bridge 10.213.0.0/24
#     <lab>-s1 10.213.0.1   server (installed; started directly for the kills)
#     <lab>-c1 10.213.0.101 client (wireguard-go), pinging 100.100.100.1
#
# The kills run with the back-off capped at its first step
# (VEYRA_TUNNEL_RESTART_CAP_MS=500): each round then measures one crash,
# not a series of five within a minute.
#
# Usage: heal_bench.sh VEYRA VEYRA_CLIENT [ROUNDS]
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
rounds=${3:-5}

say() { echo "heal bench: $*" >&2; }
if [ "$(id -u)" -ne 0 ]; then echo "heal bench: SKIP (needs root for the lab)"; exit 0; fi
for tool in wireguard-go wg sqlite3 openssl; do
  command -v "$tool" >/dev/null || { echo "heal bench: SKIP ($tool is not installed)"; exit 0; }
done

# shellcheck source-path=SCRIPTDIR source=../../tests/lab/lab.sh
. "$here/../../tests/lab/lab.sh"
# shellcheck source-path=SCRIPTDIR source=../../tests/lab/heal_lib.sh
. "$here/../../tests/lab/heal_lib.sh"
lab_init "$1"
case $? in
  0) ;;
  77) echo "heal bench: SKIP (the lab cannot run here)"; exit 0 ;;
  *) exit 1 ;;
esac
lab_client_tool "$2" || { echo "heal bench: SKIP (client tools missing)"; exit 0; }

say "starting one server in lab $LAB_PREFIX"
lab_cluster_up 1 || { say "the server did not come up"; exit 1; }
password=$(head -c 18 /dev/urandom | base64)
digest=$(printf %s "$password" | openssl dgst -sm3 -r | cut -d' ' -f1)
lab_exec 1 sqlite3 /var/lib/Veyra/db/veyra.db "INSERT INTO user (id, username, password, nick_name, tunnel_address,
  is_admin, create_at, update_at) VALUES ('00000000000000000000000000000be0', 'bench', '$digest', 'bench',
  '100.100.61.1/32', 0, datetime('now'), datetime('now'));" || exit 1
lab_client c1 101
mkdir -p "$LAB_DIR/c1"

lab_exec 1 service veyra stop >/dev/null 2>&1
export VEYRA_TUNNEL_RESTART_CAP_MS=500
lab_start 1
unset VEYRA_TUNNEL_RESTART_CAP_MS
heal_wait_tunnel 1 20 >/dev/null || { say "no tunnel"; exit 1; }
for _ in $(seq 20); do lab_client_login c1 1 bench "$password" >/dev/null 2>&1 && break; sleep 0.5; done
lab_client_up c1 || { say "client tunnel did not come up"; exit 1; }
lab_client_exec c1 ping -c 1 -w 10 "$HEAL_SERVER_TUNNEL" >/dev/null || { say "client cannot reach the server"; exit 1; }
heal_ping_start c1
sleep 4  # the daemon has seen the client's endpoint

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "n/a" }'; }

kills=()
for i in $(seq "$rounds"); do
  ts=$(heal_wait_tunnel 1 20) || { say "no tunnel before kill $i"; exit 1; }
  [ -n "$ts" ] || { echo "heal bench: SKIP (the kernel's WireGuard serves the tunnel)"; exit 0; }
  sleep 1
  t=$(heal_now)
  kill -9 "$ts"
  kills+=("$(heal_first_reply c1 "$t" 30 || echo 30)")
done
heal_ping_stop c1
kill -TERM "$(lab_daemon_pid 1)"
lab_wait_exit 1 30 || { say "the directly started daemon did not stop"; exit 1; }

lab_exec 1 service veyra start >/dev/null 2>&1
heal_wait_tunnel 1 20 >/dev/null || { say "no tunnel after the service start"; exit 1; }
lab_client_exec c1 ping -c 1 -w 10 "$HEAL_SERVER_TUNNEL" >/dev/null || { say "client not back after the start"; exit 1; }
heal_ping_start c1
restarts=()
for i in $(seq "$rounds"); do
  sleep 4
  # From the command's start (the old daemon is answering until its stop
  # runs) to the first ping answered after the command returned (the new
  # daemon's start).
  t=$(heal_now)
  lab_exec 1 service veyra restart >/dev/null 2>&1
  returned=$(heal_now)
  back=$(heal_first_reply c1 "$returned" 30 || echo 30)
  restarts+=("$(awk -v b="$back" -v t="$t" -v r="$returned" 'BEGIN { printf "%.2f\n", b + r - t }')")
done
heal_ping_stop c1

echo "tunnel healing: client outage, event to first answered ping (s), $rounds rounds"
echo "  kill -9 of veyra ts:    median $(printf '%s\n' "${kills[@]}" | median)  (rounds: ${kills[*]})"
echo "  service veyra restart:  median $(printf '%s\n' "${restarts[@]}" | median)  (rounds: ${restarts[*]})"
echo "  reference: before this change both were outages until the client logged in again"
