#!/usr/bin/env bash
# `make demo`: three servers in the lab form a cluster; a client logs in as
# the first administrator, brings its WireGuard tunnel up, switches the
# cluster to router mode through the API, is then refused a login until it
# knocks, logs in again and shows the cluster's status from inside the
# tunnel. Runs until Ctrl-C (or for DEMO_SECONDS when set), then tears
# everything down.
#
#   usage: demo.sh VEYRA_BINARY VEYRA_CLIENT_BINARY
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=lab.sh
. "$here/lab.sh"

step() { echo "== $*"; }
fail() {
  echo "== FAILED: $*"
  echo "-- server 1 log (last lines)"
  lab_server_log 1 | tail -20
  exit 1
}

lab_init "$1" || exit $?
lab_client_tool "${2:-$(dirname "$1")/tools/client/veyra-client}" || exit $?

step "three servers on bridge $LAB_NET.0/24 (lab $LAB_PREFIX, files in $LAB_DIR)"
lab_cluster_up 3 || exit $?
for n in 1 2 3; do
  others=$(for i in 1 2 3; do [ "$i" = "$n" ] || printf '%s ' "$i"; done)
  # shellcheck disable=SC2086
  LAB_WAIT=15 lab_wait_online "$n" $others || fail "server $n did not list servers ${others}online"
  step "server $n ($(lab_ip "$n")) lists servers ${others}online"
done

lab_client c1 101
step "client c1 ($(lab_ip 101)) logs in as superman on server 1 (open mode: no knock needed)"
lab_client_login c1 1 superman "$LAB_ADMIN_PASSWORD" || fail "login"
lab_client_up c1 || fail "tunnel up"
step "client c1 pings server 1 through the tunnel"
lab_client_exec c1 ping -c 3 -i 0.3 -W 2 100.100.100.1 || fail "ping 100.100.100.1"

step "client c1 switches the cluster to router mode (POST /rule/changeMode)"
lab_client_call c1 POST /rule/changeMode '{"mode":"router"}' >/dev/null || fail "changeMode"
for n in 1 2 3; do
  echo "   server $n: $(lab_exec "$n" iptables -S INPUT | head -1)"
done

step "a fresh login without a knock gets no answer now"
if LAB_LOGIN_TIMEOUT=3 lab_client_login c1 1 superman "$LAB_ADMIN_PASSWORD" 2>&1 | sed 's/^/   /'; then
  fail "the login port answered without a knock"
fi

step "client c1 knocks, logs in again and brings the new tunnel up"
knock_code=$(lab_knock_code 1)
[ -n "$knock_code" ] || fail "server 1 reports no knock code"
lab_client_down c1 >/dev/null
lab_client_login c1 1 superman "$LAB_ADMIN_PASSWORD" "$knock_code" || fail "login after the knock"
lab_client_up c1 || fail "tunnel up"
lab_client_exec c1 ping -c 3 -i 0.3 -W 2 100.100.100.1 || fail "ping 100.100.100.1"

step "cluster status, asked by the client through its tunnel (GET /cluster/status)"
lab_client_status c1 || fail "cluster status"

if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  step "cluster running; press Ctrl-C to stop"
  while :; do sleep 1; done
fi
