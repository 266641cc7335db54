#!/usr/bin/env bash
# Remote desktop through a real client tunnel: a user with access to an
# asset account opens GET /c/connect from its namespace, gets the
# subprotocol back once the stand-in said "ready", and the two sides relay both
# ways without internal instructions; the stand-in, in guacd's place on
# the server's localhost:4822, reports the asset's host, port and login.
# (guacd's "ready" ends the handshake; the browser's first message is what
# guacd sends after it.) A foreign Origin and a user without access get
# 403 and no session;
# guacd down closes the WebSocket with "Failed to connect guacd:" logged.
#
#                 bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────────┬──────────┬──────────┐
#   s1 .1          c1 .101    c2 .102    c3 .103
#   guacd stand-in  superman   u1 (may)   u2 (may not)
#   on 127.0.0.1:4822
#
# usage: guac_lab_test.sh VEYRA VEYRA_CLIENT GUACD_STANDIN GUAC_WS_PROBE
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_test_init "$1" "$2"
STANDIN=$3
PROBE=$4

fail() { lab_fail "$@"; }
ok() { lab_ok "$@"; }
sql() { lab_exec 1 sqlite3 "$LAB_DB" "$1"; }
call() { lab_client_call c1 "$@"; }
REPORT="$LAB_DIR/guacd-report.jsonl"
SERVER=100.100.100.1
ORIGIN="http://$SERVER:51922"
probe() { local c=$1; shift; lab_client_exec "$c" "$PROBE" "$SERVER" 51922 "$@"; }

lab_cluster_up 1 || fail "the server did not come up"
LAB_WAIT=30 lab_wait_online 1 1 || fail "the server does not list itself online"
for c in 1 2 3; do lab_client "c$c" "10$c"; done
for _ in $(seq 10); do lab_admin_up c1 1 2>/dev/null && break; sleep 1; done
lab_client_exec c1 ping -c 1 -w 5 "$SERVER" >/dev/null || fail "the administrator at server 1"

# guacd's place: the bridge's default address, inside the server.
lab_spawn 1 "$STANDIN" 127.0.0.1 4822 "$REPORT" "4.name,2.你好;"
STANDIN_PID=$LAB_SPAWNED
for _ in $(seq 50); do lab_exec 1 bash -c 'exec 3<>/dev/tcp/127.0.0.1/4822' 2>/dev/null && break; sleep 0.1; done

for k in 1 2; do
  call POST /user/add "{\"username\":\"u$k\",\"password\":\"$(lab_sm3 "U$k-Pass")\",\"nickname\":\"U$k\"}" \
    >/dev/null || fail "add u$k"
done
call POST /asset/add '{"name":"desk","app":"ssh","port":22,"address":"10.216.0.1"}' >/dev/null || fail "add asset"
asset=$(sql "SELECT id FROM asset WHERE name = 'desk';")
call POST /account/update "{\"assetId\":\"$asset\",\"account\":[{\"id\":0,\"username\":\"root\",\"password\":\"Desk-Pass\"}]}" \
  >/dev/null || fail "add account"
account=$(sql "SELECT id FROM account WHERE asset_id = '$asset';")
u1=$(sql "SELECT id FROM user WHERE username = 'u1';")
call POST /rule/add "{\"userId\":[\"$u1\"],\"assetId\":[\"$asset\"],\"enable\":true}" >/dev/null || fail "rule"

for k in 2 3; do
  user="u$((k - 1))"
  lab_client_login "c$k" 1 "$user" "${user^^}-Pass" "$(lab_knock_code 1)" >/dev/null || fail "login $user"
  lab_client_up "c$k" >/dev/null || fail "tunnel of $user"
  lab_client_exec "c$k" ping -c 1 -w 10 "$SERVER" >/dev/null || fail "$user cannot reach the server"
done

# --- a permitted session, both directions ------------------------------------
out=$(probe c2 "/c/connect?accountID=$account" --origin "$ORIGIN" --expect "2.你好" \
  --send "0.,4.ping,1.1;" --send "3.key,5.65307,1.1;") || fail "permitted session: $out"
grep -qx "status 101" <<<"$out" || fail "no upgrade: $out"
grep -qx "protocol guacamole" <<<"$out" || fail "subprotocol not echoed: $out"
grep -qx "message 4.name,2.你好;" <<<"$out" || fail "guacd's first instruction after ready did not reach the browser: $out"
grep -q "0\.," <<<"$out" && fail "an internal instruction reached the browser: $out"
# (The readiness check above left an empty session in the report.)
for _ in $(seq 50); do grep -q '"select":"ssh"' "$REPORT" 2>/dev/null && break; sleep 0.1; done
line=$(grep '"select":"ssh"' "$REPORT" | head -n 1)
got=$(/usr/bin/python3 -c "import json,sys; d=json.loads(sys.argv[1]); p=d['parameters']
print(d['select'], p['hostname'], p['port'], p['username'], p['password'], ' '.join(d['size']), d['received'], d['closedByClient'])" "$line") ||
  fail "report: $line"
[ "$got" = "ssh 10.216.0.1 22 root Desk-Pass 1024 768 96 ['3.key,5.65307,1.1;'] True" ] || fail "guacd got: $got"
ok "u1 through its tunnel: subprotocol echoed, guacd's multi-byte text relayed after ready, guacd got ssh 10.216.0.1:22 as root at 1024x768/96, the ping was not relayed, closing ended guacd's side"

# --- refusals before any upgrade ----------------------------------------------
sessions_before=$(wc -l <"$REPORT")
out=$(probe c2 "/c/connect?accountID=$account" --origin "http://evil.example") && fail "foreign origin upgraded: $out"
grep -qx "status 403" <<<"$out" || fail "foreign origin: $out"
out=$(probe c3 "/c/connect?accountID=$account" --origin "$ORIGIN") && fail "u2 upgraded: $out"
grep -qx "status 403" <<<"$out" || fail "u2: $out"
sleep 0.5
[ "$(wc -l <"$REPORT")" = "$sessions_before" ] || fail "a refused caller reached guacd"
ok "a foreign Origin and a user without access get 403 and no guacd session"

log=$(lab_server_log 1)
grep -q "get wanto connect: ssh 10.216.0.1 22 root" <<<"$log" || fail "no 'get wanto connect:' line"
grep -q "connect to : localhost:4822 ssh 10.216.0.1 22 root" <<<"$log" || fail "no 'connect to :' line"
grep -q "start trancefer: 10.216.0.1 root" <<<"$log" || fail "no 'start trancefer:' line"
grep -q "websocket session end" <<<"$log" || fail "no 'websocket session end' line"
grep -q "Desk-Pass" <<<"$log" && fail "the account's password is in the log"

# --- guacd down -----------------------------------------------------------------
kill "$STANDIN_PID"
wait "$STANDIN_PID" 2>/dev/null
out=$(probe c2 "/c/connect?accountID=$account" --expect "2.你好")
grep -qx "status 101" <<<"$out" || fail "guacd down: $out"
grep -q "closed before the expected text.*code 1011" <<<"$out" || fail "guacd down, the WebSocket: $out"
for _ in $(seq 30); do lab_server_log 1 | grep -q "Failed to connect guacd:" && break; sleep 0.1; done
lab_server_log 1 | grep -q "Failed to connect guacd:" || fail "no 'Failed to connect guacd:' line"
lab_daemon_running 1 || fail "the server is not running"
ok "guacd down: the WebSocket is closed with 1011 at once and 'Failed to connect guacd:' is logged"
