#!/usr/bin/env bash
# Access rules through a three-server cluster, with real traffic: users in
# client namespaces reach (or do not reach) an asset host's TCP and UDP
# listeners through the tunnel, as the applied rules say, on every server;
# group recursion, account-only rules, disable and delete; gateway mode
# keeps its drop on top; an asset at 0.0.0.0 is refused, and one stored
# before that is skipped; a rule the kernel refuses fails alone, the other
# rules in force and the alert kept; rules and web rules that are not there
# are not found; a stream through the tunnel survives applies; an apply
# from another site's page is refused; the lists' sets equal the lists on
# every server after range deletes; the listing and the dashboard.
#
#                 bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────┬──────────┬──────────┬──────────┬──────────┐
#   s1 .1      s2 .2      s3 .3      c1 .101    c2 .102    c3 .103
#    │ r1        │ r2       │ r3     superman   u1 (G<H)   u2
#    └───────────┴──────────┴── asset A: 10.216.0.9 (lo), e1..e3 at 10.215.N.2
#        10.215.N.1 on server N; N masquerades towards A (proxyNet set)
#   A listens on TCP 7000 and UDP 7001.
#   ag .110: an asset agent (wireguard-go with a mesh asset's key) at s1.
#
# usage: rules_lab_test.sh VEYRA VEYRA_CLIENT
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_test_init "$1" "$2"

fail() {
  [ -f "$LAB_DIR/probe.log" ] && tail -n 4 "$LAB_DIR/probe.log" >&2
  lab_fail "$@"
}
ok() { lab_ok "$@"; }

ASSET_IP=10.216.0.9
LISTENER_PID=""
AGENT_PID=""
DB=$LAB_DB
sm3() { lab_sm3 "$1"; }
json_get() { lab_json_get "$1"; }
sql() { lab_exec "$1" sqlite3 "$DB" "$2"; }
call() { lab_client_call c1 "$@"; }
rule_chain() { lab_exec "$1" iptables -S VEYRA-RULE; }

cleanup() {
  [ -n "$LISTENER_PID" ] && kill "$LISTENER_PID" 2>/dev/null
  if [ -n "$AGENT_PID" ]; then
    kill "$AGENT_PID" 2>/dev/null
    wait "$AGENT_PID" 2>/dev/null
    rm -f "/var/run/wireguard/$(lab_client_ifname ag).sock"
  fi
  lab_teardown
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

# The asset's listeners: TCP answers "ok <bytes read>" once the peer has
# finished sending; UDP echoes "udp-ok".
cat >"$LAB_DIR/listener.py" <<'PY'
import socket, socketserver, threading
class Tcp(socketserver.BaseRequestHandler):
    def handle(self):
        n = 0
        while True:
            b = self.request.recv(65536)
            if not b: break
            n += len(b)
        self.request.sendall(b"ok %d\n" % n)
class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Bound to the asset's address so that replies leave from it (an
    # unbound socket would answer from the link's address).
    s.bind(("10.216.0.9", 7001))
    while True:
        _, peer = s.recvfrom(2048)
        s.sendto(b"udp-ok", peer)
threading.Thread(target=udp, daemon=True).start()
Server(("0.0.0.0", 7000), Tcp).serve_forever()
PY

# probe.py tcp|udp HOST PORT [SECONDS]: exit 0 when the asset answered; with
# SECONDS, streams that long and checks every byte arrived.
cat >"$LAB_DIR/probe.py" <<'PY'
import socket, sys, time
kind, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
seconds = float(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] else 0
if kind == "udp":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.5)
    for _ in range(2):
        try:
            s.sendto(b"ping", (host, port))
            if s.recvfrom(64)[0] == b"udp-ok": sys.exit(0)
        except OSError:
            pass
    sys.exit(1)
try:
    s = socket.create_connection((host, port), timeout=3)
    s.settimeout(10)
    sent, chunk, end = 0, b"x" * 4096, time.time() + seconds
    while True:
        s.sendall(chunk); sent += len(chunk)
        if time.time() >= end: break
        if seconds: time.sleep(0.005)
    s.shutdown(socket.SHUT_WR)
    reply = s.makefile().readline().strip()
except OSError as e:
    print("probe: %s" % e); sys.exit(1)
print(reply)
sys.exit(0 if reply == "ok %d" % sent else 1)
PY

reaches() {  # CLIENT tcp|udp [SECONDS]
  local port=7000
  [ "$2" = udp ] && port=7001
  echo "== $*" >>"$LAB_DIR/probe.log"
  lab_client_exec "$1" python3 "$LAB_DIR/probe.py" "$2" "$ASSET_IP" "$port" "${3:-}" >>"$LAB_DIR/probe.log" 2>&1
}

# The client's tunnel also carries the asset's address (the login only
# routes the secure network and the servers' proxy networks).
route_asset() {  # CLIENT
  local ifname peer
  ifname=$(lab_client_ifname "$1")
  peer=$(lab_client_exec "$1" wg show "$ifname" peers | head -n 1)
  lab_client_exec "$1" wg set "$ifname" peer "$peer" allowed-ips "100.100.0.0/16,$ASSET_IP/32" &&
    lab_client_exec "$1" ip route replace "$ASSET_IP/32" dev "$ifname"
}

# login_at CLIENT N USER PASSWORD: a fresh login at server N (knocking, as
# the firewall may be closed), tunnel up with the asset routed.
login_at() {
  lab_client_down "$1" >/dev/null 2>&1
  lab_client_login "$1" "$2" "$3" "$4" "$(lab_knock_code "$2")" >/dev/null || return 1
  lab_client_up "$1" >/dev/null || return 1
  lab_client_exec "$1" ping -c 1 -w 10 "100.100.100.$2" >/dev/null || return 1
  route_asset "$1"
}

apply() { call GET /rule/apply >/dev/null; }
alert_of() {  # the /rule page's alert flag at server 1
  lab_client_exec c1 python3 -c '
import http.client, re
c = http.client.HTTPConnection("100.100.100.1", 51922, timeout=10)
c.request("GET", "/rule"); body = c.getresponse().read().decode()
print(re.search(r"\"alert\": (true|false)", body).group(1))'
}
entries_of() { rule_chain "$1" | grep -c -- '--match-set RuleSrc'; }

lab_cluster_meshed 3 || fail "the cluster did not come up with every server online at the others"

# --- the asset host, one link to every server --------------------------------
asset_ns="$LAB_PREFIX-asset"
lab_netns_add "$asset_ns"
ip -n "$asset_ns" link set lo up
ip -n "$asset_ns" addr add "$ASSET_IP/32" dev lo
for n in 1 2 3; do
  ip -n "$LAB_PREFIX-s$n" link add "r$n" type veth peer name "e$n" netns "$asset_ns"
  ip -n "$LAB_PREFIX-s$n" addr add "10.215.$n.1/24" dev "r$n"
  ip -n "$LAB_PREFIX-s$n" link set "r$n" up
  ip -n "$asset_ns" addr add "10.215.$n.2/24" dev "e$n"
  ip -n "$asset_ns" link set "e$n" up
  ip -n "$LAB_PREFIX-s$n" route add "$ASSET_IP/32" via "10.215.$n.2"
  lab_exec "$n" ipset add proxyNet "$ASSET_IP/32" -exist || fail "proxyNet at server $n"
done
ip netns exec "$asset_ns" python3 "$LAB_DIR/listener.py" &
LISTENER_PID=$!

lab_client c1 101
lab_client c2 102
lab_client c3 103
lab_admin_up c1 1 || fail "the administrator at server 1 from c1"

# An asset agent online at server 1: a mesh asset whose node row carries a
# key pair of our own, and a WireGuard peer in a namespace using it. Up
# before the users log in and out: a reconciliation pass that meets an
# address still held by a user's previous key stops before the nodes.
lab_client ag 110
agent_key=$(wg genkey)
agent_pub=$(wg pubkey <<<"$agent_key")
(umask 077 && echo "$agent_key" >"$LAB_DIR/agent.key")
for n in 1 2 3; do
  sql "$n" "INSERT INTO node (tunnel_address, type_name, public_key, private_key, endpoint, proxy_net)
              VALUES ('100.100.77.7/32', 'asset', '$agent_pub', '', '', '[]');
            INSERT INTO asset (id, name, address, app, port, is_mesh, tunnel_address, web_rule_id)
              VALUES ('0000000000000000000000000000a9e7', 'agent', '', 'rdp', 3389, 1, '100.100.77.7/32', 0);" ||
    fail "agent rows at server $n"
done
ag_if=$(lab_client_ifname ag)
lab_client_exec ag wireguard-go -f "$ag_if" >"$LAB_DIR/agent.log" 2>&1 &
AGENT_PID=$!
for _ in $(seq 50); do [ -S "/var/run/wireguard/$ag_if.sock" ] && break; sleep 0.1; done
lab_client_exec ag wg set "$ag_if" private-key "$LAB_DIR/agent.key" peer "$(lab_exec 1 wg show vy public-key)" \
  endpoint "$(lab_ip 1):51920" allowed-ips 100.100.0.0/16 persistent-keepalive 5 || fail "agent peer"
lab_client_exec ag ip addr add 100.100.77.7/32 dev "$ag_if"
lab_client_exec ag ip link set "$ag_if" up
lab_client_exec ag ip route add 100.100.0.0/16 dev "$ag_if"
lab_client_exec ag ping -c 1 -w 15 100.100.100.1 >/dev/null || fail "the agent cannot reach server 1"

# --- the listing before any group ---------------------------------------------
keys=$(call GET /rule/list | json_get "' '.join(d.keys())")
[ "$keys" = "rules mode whiteIP whitePort blackIP" ] || fail "listing keys without groups: $keys"
ok "/rule/list without groups leaves the five trees out"

# --- users, assets, the first rule ----------------------------------------------
call POST /user/group/add '{"label":"H"}' >/dev/null || fail "add H"
h=$(sql 1 "SELECT id FROM user_group WHERE name = 'H';")
call POST /user/group/add "{\"label\":\"G\",\"parent\":{\"id\":\"$h\"}}" >/dev/null || fail "add G"
g=$(sql 1 "SELECT id FROM user_group WHERE name = 'G';")
call POST /user/add "{\"username\":\"u1\",\"password\":\"$(sm3 U1-Pass-1)\",\"nickname\":\"U1\",\"groupIDs\":[\"$g\"]}" \
  >/dev/null || fail "add u1"
call POST /user/add "{\"username\":\"u2\",\"password\":\"$(sm3 U2-Pass-1)\",\"nickname\":\"U2\"}" >/dev/null || fail "add u2"
u2=$(sql 1 "SELECT id FROM user WHERE username = 'u2';")
call POST /asset/add "{\"name\":\"a-tcp\",\"app\":\"tcp\",\"port\":7000,\"address\":\"$ASSET_IP\"}" >/dev/null ||
  fail "add a-tcp"
call POST /asset/add "{\"name\":\"a-udp\",\"app\":\"udp\",\"port\":7001,\"address\":\"$ASSET_IP\"}" >/dev/null ||
  fail "add a-udp"
a_tcp=$(sql 1 "SELECT id FROM asset WHERE name = 'a-tcp';")
a_udp=$(sql 1 "SELECT id FROM asset WHERE name = 'a-udp';")

call POST /rule/changeMode '{"mode":"router"}' >/dev/null || fail "router mode"
login_at c2 1 u1 U1-Pass-1 || fail "u1 at server 1"
login_at c3 1 u2 U2-Pass-1 || fail "u2 at server 1"
reaches c2 tcp && fail "u1 reaches the asset before any rule"
reaches c3 tcp && fail "u2 reaches the asset before any rule"
ok "router mode: no user reaches the asset without a rule"

rule_body() {  # RECUR ENABLE [ID]
  echo "{${3:+\"id\":$3,}\"userGroupId\":[\"$h\"],\"userRecur\":$1,\"assetId\":[\"$a_tcp\",\"$a_udp\"],\"enable\":$2}"
}
call POST /rule/add "$(rule_body false true)" >/dev/null || fail "add rule on H"
r1=$(sql 1 "SELECT id FROM rule;")
for n in 2 3; do [ "$(sql "$n" "SELECT id FROM rule;")" = "$r1" ] || fail "rule id at server $n"; done
[ "$(alert_of)" = true ] || fail "no alert after a rule add"

# --- the apply from another site: an image tag on any page the administrator opens --
# apply_from HEADER...: the HTTP status of GET /rule/apply from the
# administrator's address, with the browser's headers given.
apply_from() {
  local args=() h
  for h in "$@"; do args+=(-H "$h"); done
  lab_client_exec c1 curl -s -o "$LAB_DIR/apply.body" -w '%{http_code}' --max-time 30 "${args[@]}" \
    http://100.100.100.1:51922/rule/apply
}
for headers in "Origin: https://evil.example" "Referer: https://evil.example/cats.html" \
  "Sec-Fetch-Site: cross-site"; do
  got=$(apply_from "$headers")
  [ "$got" = 403 ] && [ "$(cat "$LAB_DIR/apply.body")" = Forbidden ] || fail "a GET apply with $headers got $got"
done
[ "$(alert_of)" = true ] || fail "a refused cross-site apply cleared the alert"
for n in 1 2 3; do
  [ "$(entries_of "$n")" = 0 ] || fail "a refused cross-site apply changed the filter at server $n: $(rule_chain "$n")"
done
# The console's own page calls it with its own origin and fetch metadata.
got=$(apply_from "Referer: http://100.100.100.1:51922/rule" "Sec-Fetch-Site: same-origin")
[ "$got" = 200 ] && grep -q '"status":0' "$LAB_DIR/apply.body" || fail "the console's apply got $got $(cat "$LAB_DIR/apply.body")"
[ "$(alert_of)" = false ] || fail "the alert stayed after the console's apply"
ok "GET /rule/apply from another site (Origin, Referer or fetch metadata) is refused with nothing applied; the console's own apply runs"

apply || fail "apply"
[ "$(alert_of)" = false ] || fail "the alert stayed after a good apply"
reaches c2 tcp && fail "a rule on H without recursion lets u1 (in G) through"
ok "a rule naming H without recursion grants nothing to u1 in G; the id is the same on every server"

call POST /rule/update "$(rule_body true true "$r1")" >/dev/null || fail "recursion on"
apply || fail "apply"
reaches c2 tcp || fail "u1 does not reach the TCP port with recursion"
reaches c2 udp || fail "u1 does not reach the UDP port with recursion"
reaches c3 tcp && fail "u2 reaches the asset through u1's rule"
for n in 2 3; do
  login_at c2 "$n" u1 U1-Pass-1 || fail "u1 at server $n"
  reaches c2 tcp || fail "u1 does not reach the TCP port through server $n"
  reaches c2 udp || fail "u1 does not reach the UDP port through server $n"
done
ok "with recursion u1 reaches TCP and UDP through every server; u2 does not"

# --- a stream through the tunnel while rules are applied ------------------------
lab_client_exec c2 python3 "$LAB_DIR/probe.py" tcp "$ASSET_IP" 7000 6 >"$LAB_DIR/stream.out" 2>&1 &
stream=$!
sleep 1
for _ in 1 2 3; do apply || fail "apply under load"; sleep 0.5; done
wait "$stream" || fail "the stream was cut during applies: $(cat "$LAB_DIR/stream.out")"
ok "a stream through server 3 keeps every byte while the rules are applied three times"

# --- an account-only rule, then its delete ----------------------------------------
call POST /account/update "{\"assetId\":\"$a_tcp\",\"account\":[{\"id\":0,\"username\":\"svc\",\"password\":\"Svc-1\"}]}" \
  >/dev/null || fail "add account"
acc=$(sql 1 "SELECT id FROM account WHERE username = 'svc';")
call POST /rule/add "{\"userId\":[\"$u2\"],\"accountId\":[\"$acc\"],\"enable\":true}" >/dev/null || fail "account rule"
r2=$(sql 1 "SELECT max(id) FROM rule;")
apply || fail "apply"
reaches c3 tcp || fail "u2 does not reach the account's asset"
reaches c3 udp && fail "the account rule opened the other asset"
call POST /rule/del "{\"id\":$r2}" >/dev/null || fail "delete the account rule"
reaches c3 tcp || fail "the deleted rule's entry went before the next apply"
[ "$(alert_of)" = true ] || fail "no alert after a delete"
apply || fail "apply"
reaches c3 tcp && fail "u2 still reaches the asset after the delete was applied"
ok "an account-only rule reaches that account's asset; a deleted rule holds until the next apply"

call POST /rule/update "$(rule_body true false "$r1")" >/dev/null || fail "disable"
apply || fail "apply"
reaches c2 tcp && fail "u1 still reaches the asset after the disable was applied"
ok "disabling the rule and applying cuts u1 off"

# --- gateway mode, repeated applies, a failing third rule -----------------------
call POST /rule/update "$(rule_body true true "$r1")" >/dev/null || fail "enable again"
call POST /rule/changeMode '{"mode":"gateway"}' >/dev/null || fail "gateway mode"
apply && apply || fail "two applies"
for n in 1 2 3; do
  [ "$(rule_chain "$n" | sed -n 2p)" = "-A VEYRA-RULE -j DROP" ] || fail "the drop is not first at server $n: $(rule_chain "$n")"
  [ "$(entries_of "$n")" = 1 ] || fail "entries at server $n after two applies: $(rule_chain "$n")"
done
# The attack: an asset at 0.0.0.0 made every apply fail on every server.
# The route refuses it and other addresses that reach no host.
assets_before=$(sql 1 "SELECT id, address FROM asset ORDER BY id;")
for bad in 0.0.0.0 0.0.0.0/0 255.255.255.255 224.0.0.1 127.0.0.1; do
  out=$(call POST /asset/add "{\"name\":\"nowhere\",\"app\":\"tcp\",\"port\":1,\"address\":\"$bad\"}" 2>&1) &&
    fail "an asset at $bad was taken"
  grep -q "地址错误" <<<"$out" || fail "asset at $bad said: $out"
done
out=$(call POST /asset/add '{"name":"nowhere","app":"web","port":80,"address":"http://0.0.0.0:8080/"}' 2>&1) &&
  fail "a web asset at 0.0.0.0 was taken"
for n in 1 2 3; do
  [ "$(sql "$n" "SELECT id, address FROM asset ORDER BY id;")" = "$assets_before" ] || fail "assets changed at server $n"
done
ok "assets at 0.0.0.0, a range, broadcast, multicast or loopback are refused; nothing stored anywhere"

# One stored before the route refused it (an older server's log entry): the
# apply skips it. A set the kernel will not fill (one of the rule's names
# but another type, on every server) fails only its own rule: the rules
# after it keep their entries.
for n in 1 2 3; do
  sql "$n" "INSERT INTO asset (id, name, address, app, port, is_mesh, tunnel_address, web_rule_id)
              VALUES ('00000000000000000000000000000b0b', 'nowhere', '0.0.0.0', 'tcp', 1, 0, '100.100.66.6/32', 0);" ||
    fail "old asset row at server $n"
done
nowhere=00000000000000000000000000000b0b
for k in 2 3 4 5; do
  target=$a_tcp
  [ "$k" = 3 ] && target=$nowhere
  call POST /rule/add "{\"userId\":[\"$u2\"],\"assetId\":[\"$target\"],\"enable\":true}" >/dev/null || fail "rule $k"
done
r4=$(sql 1 "SELECT id FROM rule ORDER BY id LIMIT 1 OFFSET 3;")
for n in 1 2 3; do
  lab_exec "$n" ipset create "RuleDst$r4" hash:net -exist || fail "a conflicting set at server $n"
done
for attempt in 1 2 3; do
  # One status for one refusal, whichever server's answer came first.
  out=$(call GET /rule/apply 2>&1) && fail "an apply with a refused rule succeeded"
  [[ $out == "Error: status 50: "* ]] || fail "apply $attempt answered: $out"
done
[[ $out == *"set init error"* ]] || fail "the refused rule's set not named: $out"
for n in 1 2 3; do
  [ "$(entries_of "$n")" = 4 ] || fail "entries at server $n after the apply: $(rule_chain "$n")"
  rule_chain "$n" | grep -q -- "RuleSrc$r4 " && fail "the refused rule has an entry at server $n"
  [ "$(rule_chain "$n" | sed -n 2p)" = "-A VEYRA-RULE -j DROP" ] || fail "the drop moved at server $n"
  lab_exec "$n" ipset list -n | grep -q -- '-n$' && fail "temporary sets left at server $n"
done
[ "$(alert_of)" = true ] || fail "a failed apply cleared the alert"
lab_server_log 1 | grep -q "update firewall err:" || fail "no log line for the failed apply"
lab_server_log 2 | grep -q "资产地址0.0.0.0错误" || fail "no log line for the skipped 0.0.0.0 asset"
r5=$(sql 1 "SELECT max(id) FROM rule;")
for n in 1 2 3; do
  lab_exec "$n" ipset test "RuleDst$r5" "$ASSET_IP,tcp:7000" 2>/dev/null ||
    fail "the rule after the refused one lost its destination at server $n"
done
for n in 1 2 3; do lab_exec "$n" ipset destroy "RuleDst$r4" || fail "the conflicting set at server $n"; done
apply || fail "the apply after the conflict went"
for n in 1 2 3; do [ "$(entries_of "$n")" = 5 ] || fail "entries at server $n: $(rule_chain "$n")"; done
[ "$(alert_of)" = false ] || fail "the alert stayed after a good apply"
ok "gateway: drop first; a stored 0.0.0.0 skipped, a refused set costs only its rule (status 50 each time)"

# --- rules and web rules that are not there ---------------------------------------
rules_before=$(sql 1 "SELECT id, user_id, asset_id, enable FROM rule ORDER BY id;")
for req in "/rule/update {\"id\":999999,\"userId\":[\"$u2\"],\"assetId\":[\"$a_tcp\"],\"enable\":true}" \
           "/rule/del {\"id\":999999}"; do
  out=$(call POST "${req%% *}" "${req#* }" 2>&1) && fail "taken: $req"
  grep -q "找不到该规则" <<<"$out" || fail "$req said: $out"
done
for req in '/webrule/update {"id":999999,"name":"x","rules":[]}' '/webrule/del {"id":999999}'; do
  out=$(call POST "${req%% *}" "${req#* }" 2>&1) && fail "taken: $req"
  grep -q "找不到该WEB规则" <<<"$out" || fail "$req said: $out"
done
for n in 1 2 3; do
  [ "$(sql "$n" "SELECT id, user_id, asset_id, enable FROM rule ORDER BY id;")" = "$rules_before" ] ||
    fail "rules changed at server $n"
done
[ "$(alert_of)" = false ] || fail "a refused update set the alert"
for bad in 'javascript:alert(document.cookie)' 'data:text/html,x' '//evil.example/'; do
  out=$(call POST /webrule/add "{\"name\":\"w\",\"redirectUrl\":\"$bad\",\"rules\":[]}" 2>&1) &&
    fail "redirect $bad was taken"
  grep -q "redirectUrl" <<<"$out" || fail "redirect $bad said: $out"
done
for n in 1 2 3; do [ "$(sql "$n" "SELECT count(*) FROM web_rule;")" = 0 ] || fail "web rules at server $n"; done
ok "update and delete of a missing rule or web rule: not found, nothing replicated; script redirects refused"

# --- the dashboard ------------------------------------------------------------------

dash=$(call GET /dashboard/list) || fail "dashboard"
[ "$(json_get "d['numbers']['users']" <<<"$dash")" = 3 ] || fail "users: $dash"
[ "$(json_get "d['numbers']['assets']" <<<"$dash")" = 4 ] || fail "assets: $dash"
[ "$(json_get "d['numbers']['connectors']" <<<"$dash")" = 0 ] || fail "connectors: $dash"
[ "$(json_get "d['numbers']['rules']" <<<"$dash")" = 5 ] || fail "rules: $dash"
[ "$(json_get "len(d['servers'])" <<<"$dash")" = 3 ] || fail "servers: $dash"
for _ in $(seq 20); do
  dash=$(call GET /dashboard/list)
  [ "$(json_get "(d['numbers']['onlineUsers'], d['numbers']['onlineAssets'])" <<<"$dash")" = "(3, 1)" ] && break
  sleep 0.5
done
[ "$(json_get "d['numbers']['onlineUsers']" <<<"$dash")" = 3 ] || fail "online users: $(json_get "d['onlineNodes']" <<<"$dash")"
[ "$(json_get "sorted(n['name'] for n in d['onlineNodes'] if n['name'].startswith('U'))" <<<"$dash")" = "['U1', 'U2']" ] ||
  fail "online nodes: $(json_get "d['onlineNodes']" <<<"$dash")"
[ "$(json_get "d['numbers']['onlineAssets']" <<<"$dash")" = 1 ] || fail "online assets: $(json_get "d['onlineNodes']" <<<"$dash")"
[ "$(json_get "[(n['typeName'], n['publicKey']) for n in d['onlineNodes'] if n['name'] == 'agent']" <<<"$dash")" = \
  "[('asset', '$agent_pub')]" ] || fail "the agent among the online nodes: $(json_get "d['onlineNodes']" <<<"$dash")"
[ "$(json_get "d['numbers']['onlineConnectors']" <<<"$dash")" = 0 ] || fail "online connectors: $dash"
ok "dashboard: users, assets, rules counted; three users and the asset agent online, no connectors"

# --- the white and black lists: each set equals its list after range deletes ------
# Every server's whiteIP must hold exactly the listed addresses (networks
# expanded) plus the registry's cluster addresses; whitePort and blackIP
# exactly their lists. The first range covers the cluster addresses.
set_members() {  # N SET: the set's members, one per line, sorted
  lab_exec "$1" ipset list "$2" | sed -n '/^Members:/,$p' | sed '1d; s/ .*//; /^$/d' | sort
}
expected_members() {  # LISTING KEY [EXTRA...]: the list's members as the set must hold them
  local listing=$1 key=$2
  shift 2
  /usr/bin/python3 -c '
import ipaddress, json, sys
out = set(sys.argv[3:])
for e in json.loads(sys.argv[1])[sys.argv[2]]:
    if "-" in e:
        lo, hi = e.split("-"); out.update(str(p) for p in range(int(lo), int(hi) + 1))
    elif sys.argv[2] == "whitePort":
        out.add(e)
    else:
        out.update(str(a) for a in ipaddress.ip_network(e))
print("\n".join(sorted(out)))' "$listing" "$key" "$@"
}
sets_match_lists() {  # checks every server against server 1's listing
  local listing n key extra
  listing=$(call GET /rule/list) || return 1
  for n in 1 2 3; do
    for key in whiteIP whitePort blackIP; do
      extra=()
      [ "$key" = whiteIP ] && extra=("$LAB_NET.1" "$LAB_NET.2" "$LAB_NET.3")
      if [ "$(set_members "$n" "$key")" != "$(expected_members "$listing" "$key" "${extra[@]}")" ]; then
        lab_log "server $n: $key holds $(set_members "$n" "$key" | head -c 300 | tr '\n' ' ') for $(json_get "d['$key']" <<<"$listing")"
        return 1
      fi
    done
  done
}

edit() {  # PATH KEY VALUE: one list edit at server 1
  call POST "/rule/$1" "{\"$2\":\"$3\"}" >/dev/null || fail "/rule/$1 '$3'"
}

call POST /rule/changeMode '{"mode":"router"}' >/dev/null || fail "router mode for the lists"
edit whiteIP/add ip "$LAB_NET.0/24"
edit whiteIP/add ip "$LAB_NET.77"
edit whitePort/add port 20-25
edit whitePort/add port " 23"
edit blackIP/add ip 10.99.0.0/30
edit blackIP/add ip 10.99.0.2
sets_match_lists || fail "the sets differ from the lists after the adds"
[ "$(set_members 2 whiteIP | wc -l)" = 256 ] || fail "the /24 is not in server 2's whiteIP"
edit whiteIP/del ip "$LAB_NET.0/24"
edit whitePort/del port 20-25
edit blackIP/del ip 10.99.0.0/30
edit whiteIP/del ip 10.98.0.1
listing=$(call GET /rule/list)
[ "$(json_get "(d['whitePort'], d['blackIP'], '$LAB_NET.0/24' in d['whiteIP'], '$LAB_NET.77' in d['whiteIP'])" \
  <<<"$listing")" = "(['22', '23'], ['10.99.0.2'], False, True)" ] || fail "lists after the deletes: $listing"
sets_match_lists || fail "the sets differ from the lists after the range deletes"
ok "router mode: after ranges, single entries inside them and the ranges' deletes, every server's sets equal the lists"

call POST /rule/whitePort/add '{"port":"http"}' >/dev/null 2>&1 && fail "the port http was accepted"
call POST /rule/whiteIP/add '{"ip":"5"}' >/dev/null 2>&1 && fail "the address 5 was accepted"
call POST /rule/blackIP/add '{"ip":"0.0.0.0"}' >/dev/null 2>&1 && fail "the address 0.0.0.0 was accepted"
[ "$(call GET /rule/list | json_get "d['whitePort']")" = "['22', '23']" ] || fail "a refused value was stored"

# A change started at another server still reaches every server.
lab_client c4 104
lab_client_login c4 2 superman "$LAB_ADMIN_PASSWORD" "$(lab_knock_code 2)" >/dev/null || fail "superman at server 2"
lab_client_up c4 >/dev/null || fail "c4 tunnel"
lab_client_exec c4 ping -c 1 -w 10 100.100.100.2 >/dev/null || fail "c4 cannot reach server 2"
lab_client_call c4 POST /rule/whitePort/add '{"port":"8443"}' >/dev/null ||
  fail "a change at server 2 after the range deletes failed"
for n in 1 2 3; do set_members "$n" whitePort | grep -qx 8443 || fail "8443 missing at server $n"; done
sets_match_lists || fail "the sets differ from the lists after the change at server 2"
ok "refused values stored nowhere; a change started at server 2 still reaches every server in router mode"
