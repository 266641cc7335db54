#!/usr/bin/env bash
# The administrator console in a real browser: Debian's Chromium, driven by
# playwright-core, runs in the first administrator's client namespace and
# uses every page through the tunnel; the rows the pages wrote are then
# read from the servers' databases, and the rule built by clicks is checked
# where it matters: in every server's packet filter and in bob's traffic.
# A user who is no administrator gets the plain "Forbidden" instead of a
# page.
#
#                    bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────┬──────────┬──────────┬─────────┬─────────┐
#   s1 .1      s2 .2      s3 .3      c1 .101   c2 .102
#    │ r1
#   asset host 10.216.0.9 (lo), e1 at 10.215.1.2; TCP 7000 and 7002 listen
#   c1: superman (administrator) at s1, tunnel up; Chromium runs here
#   c2: bob (no administrator) at s1, tunnel up; the pages put him alone
#       in a group and grant him port 7000 only
#
# usage: console_lab_test.sh VEYRA VEYRA_CLIENT OUT_DIR [--bench | --hold]
#   OUT_DIR keeps a screenshot of each page; --bench measures first loads
#   instead of testing; --hold keeps the lab up after the setup.
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
repo=$(readlink -f "$here/../..")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

out_dir=${3:?usage: console_lab_test.sh VEYRA VEYRA_CLIENT OUT_DIR [--bench | --hold]}
mode=${4:-test}
lab_need_playwright "$repo"
modules=$LAB_NODE_MODULES

lab_test_init "$1" "$2"
fail() { lab_fail "$@"; }
ok() { lab_ok "$@"; }
DB=$LAB_DB
sql() { lab_exec "$1" sqlite3 "$DB" "$2"; }
mkdir -p "$out_dir"

ASSET_IP=10.216.0.9
LISTENER_PIDS=()
cleanup() {
  local pid
  for pid in "${LISTENER_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  lab_teardown
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

lab_cluster_meshed 3 || fail "the cluster did not come up with every server online at the others"

# --- the asset host behind server 1 -------------------------------------------
asset_ns="$LAB_PREFIX-asset"
lab_netns_add "$asset_ns"
ip -n "$asset_ns" link set lo up
ip -n "$asset_ns" addr add "$ASSET_IP/32" dev lo
ip -n "$LAB_PREFIX-s1" link add r1 type veth peer name e1 netns "$asset_ns"
ip -n "$LAB_PREFIX-s1" addr add 10.215.1.1/24 dev r1
ip -n "$LAB_PREFIX-s1" link set r1 up
ip -n "$asset_ns" addr add 10.215.1.2/24 dev e1
ip -n "$asset_ns" link set e1 up
ip -n "$asset_ns" route add 100.100.0.0/16 via 10.215.1.1
ip -n "$LAB_PREFIX-s1" route add "$ASSET_IP/32" via 10.215.1.2
for port in 7000 7002; do
  ip netns exec "$asset_ns" python3 -m http.server "$port" --bind "$ASSET_IP" >/dev/null 2>&1 &
  LISTENER_PIDS+=($!)
done
# reaches PORT: bob's client opens a TCP connection to the asset's port.
reaches() {
  lab_client_exec c2 python3 -c "import socket, sys; socket.create_connection(('$ASSET_IP', int(sys.argv[1])), timeout=3)" \
    "$1" 2>/dev/null
}
lab_client c1 101
lab_client c2 102
lab_admin_up c1 1 || fail "the administrator at server 1 from c1"
lab_add_user 3 b0b00000000000000000000000000001 bob Bob-Pass-1 100.100.60.2/32 || fail "seeding bob"
lab_client_login c2 1 bob Bob-Pass-1 >/dev/null || fail "bob login at server 1"
lab_client_up c2 || fail "c2 tunnel up"
lab_client_exec c2 ping -c 1 -w 10 100.100.100.1 >/dev/null || fail "c2 cannot ping 100.100.100.1"
# bob's tunnel also carries the asset's address (a login routes only the
# secure network and the servers' proxy networks).
c2_if=$(lab_client_ifname c2)
lab_client_exec c2 wg set "$c2_if" peer "$(lab_client_exec c2 wg show "$c2_if" peers | head -n 1)" \
  allowed-ips "100.100.0.0/16,$ASSET_IP/32" || fail "routing the asset through bob's tunnel"
lab_client_exec c2 ip route replace "$ASSET_IP/32" dev "$c2_if" || fail "bob's route to the asset"

# browser SCRIPT ARGS...: a playwright-core script in c1's namespace.
browser() {
  lab_client_exec c1 env NODE_PATH="$modules" CHROMIUM=/usr/bin/chromium \
    VEYRA_URL=http://100.100.100.1:51922 OUT_DIR="$out_dir" HOME="$LAB_DIR" \
    node "$@"
}

if [ "$mode" = --hold ]; then
  echo "holding: lab $LAB_PREFIX, dir $LAB_DIR; browser with: ip netns exec $LAB_PREFIX-c1 ..."
  declare -p LAB_DIR LAB_PREFIX >"$out_dir/hold.env"
  sleep infinity &
  wait $!
  exit 0
fi

if [ "$mode" = --bench ]; then
  browser "$here/console/first_load_bench.js" || fail "the first-load benchmark"
  exit 0
fi

# --- a user who is no administrator --------------------------------------------------
cat >"$LAB_DIR/get.py" <<'PY'
import http.client, sys
c = http.client.HTTPConnection("100.100.100.1", 51922, timeout=20)
c.request("GET", sys.argv[1])
r = c.getresponse()
print(r.status, r.read().decode("utf-8", "replace"))
PY
for page in /dashboard /user /asset /connector /rule /webrule; do
  got=$(lab_client_exec c2 python3 "$LAB_DIR/get.py" "$page")
  if [ "$page" = /webrule ] && [ "${got%% *}" = 404 ]; then
    echo "skip: /webrule: this build has no web-rule routes"
    continue
  fi
  [ "$got" = "403 Forbidden" ] || fail "bob asked for $page and got: ${got:0:200}"
done
ok "a tunnel address that is no administrator's gets the plain Forbidden for every page"

# --- the pages in Chromium ---------------------------------------------------------
browser "$here/console/console_pages.js" >"$LAB_DIR/browser.out" 2>&1
rc=$?
cat "$LAB_DIR/browser.out"
[ "$rc" -eq 0 ] || fail "the browser run (screenshots in $out_dir)"

# --- what the pages wrote ----------------------------------------------------------
digest=$(lab_sm3 'Alice!Pw1!')
for n in 1 2 3; do
  row=$(sql "$n" "SELECT u.nick_name || ' ' || u.password || ' ' || group_concat(g.name, ',') FROM
    (SELECT g.name FROM user u JOIN group_user m ON m.uid = u.id JOIN user_group g ON g.id = m.gid
     WHERE u.username = 'alice' ORDER BY g.name) g, user u WHERE u.username = 'alice';")
  [ "$row" = "Alice $digest Dev,Ops,QA" ] || fail "alice is stored at server $n as '$row'"
done
ok "the user added in the page is stored on every server with the SM3 digest of the typed password, in its three groups"

row=$(sql 1 "SELECT group_concat(name || ' ' || app || ' ' || port || ' ' || address, ', ') FROM
  (SELECT * FROM asset ORDER BY name);")
[ "$row" = "closed tcp 7002 $ASSET_IP, svc tcp 7000 $ASSET_IP" ] || fail "the assets are stored as '$row'"
[ "$(sql 1 "SELECT group_concat(username, ',') FROM (SELECT a.username FROM account a JOIN asset s ON s.id = a.asset_id
  WHERE s.name = 'svc' ORDER BY a.username);")" = "admin,root" ] || fail "the asset's accounts"
ok "the assets and the two accounts are stored"

[ "$(sql 1 "SELECT name FROM connector;")" = "edge1" ] || fail "the connector is not stored"
mode_now=$(lab_client_call c1 GET /rule/list | lab_json_get "d['mode']")
[ "$mode_now" = router ] || fail "the mode is '$mode_now' after the change in the page"
ok "the mode and the connector changed in the pages are in place"

# --- the rule built by clicks, where it counts ---------------------------------------
# set_members N SET: the members of an ipset at server N, one line, sorted
# (without options such as a timeout).
set_members() {
  lab_exec "$1" ipset list "$2" | sed -n '/^Members:/,$p' | tail -n +2 | awk '{print $1}' | sort | tr '\n' ' '
}
bob_id=b0b00000000000000000000000000001
svc_id=$(sql 1 "SELECT id FROM asset WHERE name = 'svc';")
for n in 1 2 3; do
  row=$(sql "$n" "SELECT id || ' ' || user_group_id || ' ' || user_id || ' ' || asset_group_id || ' ' || asset_id || ' ' || enable FROM rule;")
  rule_id=${row%% *}
  [ "$row" = "$rule_id [] [\"$bob_id\"] [] [\"$svc_id\"] 1" ] || fail "server $n stores the clicked rule as '$row'"
  src=$(set_members "$n" "RuleSrc$rule_id")
  dst=$(set_members "$n" "RuleDst$rule_id")
  [ "$src" = "100.100.60.2 " ] || fail "server $n: the rule's sources are '$src'"
  [ "$dst" = "$ASSET_IP,tcp:7000 " ] || fail "server $n: the rule's destinations are '$dst'"
done
ok "the rule picked from a group of one user and a group of one asset names bob and svc on every server's packet filter"

reaches 7000 || fail "bob does not reach the port his clicked rule grants"
reaches 7002 && fail "bob reaches the other asset's port"
ok "bob reaches svc's port through the tunnel; the other asset stays closed"
