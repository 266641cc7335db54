#!/usr/bin/env bash
# Connectors through a two-server cluster, with real traffic: two connector
# hosts enrolled with `veyra-client enroll --connector` carry 10.8.0.0/16
# to a private host behind both; a user with a rule for an asset in that
# network reaches it through server 1. The carrying connector is stopped:
# once its handshake is older than the liveness window the server hands
# the network to the other one and the user reaches the host again. Also:
# server proxy networks on every server, nodes by their networks, weight 0
# refused, a rename keeps the peer, adding a network moves it, key files
# with the other server down, bad key files refused at enroll.
#
#              bridge br0 10.213.0.0/24 (lab namespace)
#     ┌─────────┬─────────┬──────────┬──────────┬──────────┬──────────┐
#   s1 .1     s2 .2     c1 .101    c2 .102    k1 .121    k2 .122
#                       superman   u1         conn A w5  conn B w1
#                                              │ 10.217.1.1 │ 10.217.2.1
#                                              └─ private host P ─┘
#                                   10.8.0.9 (lo), e1 10.217.1.2, e2 10.217.2.2
#   P listens on TCP 7000.
#
# usage: connectors_lab_test.sh VEYRA VEYRA_CLIENT [--bench ROUNDS]
#   --bench: after the checks, fail over ROUNDS times between the two
#   connectors and print the median failover time.
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_test_init "$1" "$2"
ROUNDS=0
[ "${3:-}" = --bench ] && ROUNDS=${4:-5}

fail() {
  [ -f "$LAB_DIR/probe.log" ] && tail -n 4 "$LAB_DIR/probe.log" >&2
  lab_fail "$@"
}
ok() { lab_ok "$@"; }

HOST_IP=10.8.0.9
LIVE_WINDOW=180
LISTENER_PID=""
DB=$LAB_DB
sql() { lab_exec "$1" sqlite3 "$DB" "$2"; }
call() { lab_client_call c1 "$@"; }
json_get() { lab_json_get "$1"; }

cleanup() {
  [ -n "$LISTENER_PID" ] && kill "$LISTENER_PID" 2>/dev/null
  lab_teardown
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

cat >"$LAB_DIR/listener.py" <<'PY'
import socketserver
class Tcp(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(b"host-ok\n")
class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
Server(("0.0.0.0", 7000), Tcp).serve_forever()
PY
cat >"$LAB_DIR/probe.py" <<'PY'
import socket, sys
try:
    s = socket.create_connection((sys.argv[1], 7000), timeout=2)
    s.settimeout(3)
    sys.exit(0 if s.makefile().readline().strip() == "host-ok" else 1)
except OSError as e:
    print("probe: %s" % e); sys.exit(1)
PY
# keyfile.py URL OUT: downloads a key file through the tunnel; prints the
# envelope's message when the reply is not a file.
cat >"$LAB_DIR/keyfile.py" <<'PY'
import sys, urllib.request, json
body = urllib.request.urlopen(sys.argv[1], timeout=10).read()
if body.startswith(b"{"):
    print(json.loads(body).get("message")); sys.exit(1)
open(sys.argv[2], "wb").write(body)
PY

reaches() { lab_client_exec c2 python3 "$LAB_DIR/probe.py" "$HOST_IP" >>"$LAB_DIR/probe.log" 2>&1; }
keyfile() {  # QUERY OUT
  lab_client_exec c1 python3 "$LAB_DIR/keyfile.py" "http://100.100.100.1:51922$1" "$2"
}
s1_key() { lab_exec 1 wg show vy public-key; }
carrier() {  # the public key of the peer at server 1 that carries NETWORK
  lab_exec 1 wg show vy allowed-ips | awk -v net="$1" '{ for (i = 2; i <= NF; i++) if ($i == net) print $1 }'
}
enroll() {  # NAME KEYFILE
  lab_client_exec "$1" "$LAB_CLIENT_TOOL" enroll "$2" --connector --dir "$LAB_DIR/$1" \
    --ifname "$(lab_client_ifname "$1")"
}
leave() { lab_client_down "$1" >/dev/null; }
wait_for() {  # SECONDS COMMAND...: polls every second
  local limit=$1 i
  shift
  for i in $(seq "$limit"); do "$@" && return 0; sleep 1; done
  return 1
}
carried_by() { [ "$(carrier "$1")" = "$2" ]; }

lab_cluster_meshed 2 || fail "the cluster did not come up with both servers online"
lab_client c1 101
lab_client c2 102
lab_client k1 121
lab_client k2 122
lab_admin_up c1 1 || fail "the administrator at server 1 from c1"

# --- server proxy networks ------------------------------------------------------
call POST /connector/serverProxyNet/add '{"proxyNet":"10.50.1.7/24"}' >/dev/null || fail "server proxy net add"
for n in 1 2; do
  lab_exec "$n" ipset test proxyNet 10.50.1.99 2>/dev/null || fail "10.50.1.0/24 not in proxyNet at server $n"
done
[ "$(call GET /connector/list | json_get "d['serverProxyNet']")" = "['10.50.1.0/24']" ] || fail "listing"
msg=$(call POST /connector/serverProxyNet/add '{"proxyNet":"10.50.1.7"}' 2>&1) && fail "a bad CIDR was taken"
[[ $msg == *参数错误* ]] || fail "bad CIDR message: $msg"
call POST /connector/serverProxyNet/del '{"proxyNet":"10.50.1.0/24"}' >/dev/null || fail "server proxy net del"
for n in 1 2; do
  lab_exec "$n" ipset test proxyNet 10.50.1.99 2>/dev/null && fail "10.50.1.0/24 still at server $n"
done
ok "server proxy networks are added as their network and deleted on both servers; a bad CIDR gets 参数错误"

# --- bare nodes -------------------------------------------------------------------
bare=$(call POST /node/add '{}' | json_get "d['tunnelAddress']") || fail "node add"
net=$(call POST /node/add '{"proxyNet":["10.60.3.3/16"]}' | json_get "d['tunnelAddress']") || fail "node add with net"
for n in 1 2; do
  [ "$(sql "$n" "SELECT type_name FROM node WHERE tunnel_address = '$bare';")" = asset ] || fail "bare node at $n"
  [ "$(sql "$n" "SELECT type_name || proxy_net FROM node WHERE tunnel_address = '$net';")" = 'connector["10.60.0.0/16"]' ] ||
    fail "node with networks at $n"
done
for a in "$bare" "$net"; do call POST /node/del "{\"tunnelAddress\":\"$a\"}" >/dev/null || fail "node del $a"; done
ok "a node without networks is an asset, with networks a connector (stored as their network)"

# --- connectors -------------------------------------------------------------------
msg=$(call POST /connector/add '{"name":"zero","proxyNet":["10.8.0.0/16"],"weight":0}' 2>&1) && fail "weight 0 taken"
[[ $msg == *权重必须大于0* ]] || fail "weight 0 message: $msg"
call POST /connector/add '{"name":"A","proxyNet":["10.8.1.1/16"],"weight":5}' >/dev/null || fail "add A"
call POST /connector/add '{"name":"B","proxyNet":["10.8.0.0/16"],"weight":1}' >/dev/null || fail "add B"
idA=$(sql 1 "SELECT id FROM connector WHERE name = 'A';")
idB=$(sql 1 "SELECT id FROM connector WHERE name = 'B';")
[ "$(sql 2 "SELECT count(*) FROM connector;")" = 2 ] || fail "connectors at server 2"
keyfile "/connector/keyFile?id=$idA" "$LAB_DIR/a.vkey" || fail "key file A"
keyfile "/connector/keyFile?id=$idB" "$LAB_DIR/b.vkey" || fail "key file B"
pubA=$(sql 1 "SELECT public_key FROM node n JOIN connector c ON c.tunnel_address = n.tunnel_address WHERE c.name = 'A';")
pubB=$(sql 1 "SELECT public_key FROM node n JOIN connector c ON c.tunnel_address = n.tunnel_address WHERE c.name = 'B';")
ok "weight 0 is refused; two connectors on both servers; their key files"

# Bad key files change nothing on the host.
head -c 40 "$LAB_DIR/a.vkey" >"$LAB_DIR/cut.vkey"
head -c 256 /dev/urandom >"$LAB_DIR/garbage.vkey"
for bad in cut garbage; do
  before=$(lab_client_exec k1 sh -c 'ip -o link; sysctl -n net.ipv4.ip_forward; iptables-save')
  msg=$(enroll k1 "$LAB_DIR/$bad.vkey" 2>&1) && fail "enroll took the $bad key file"
  [[ $msg == "Error: key file $LAB_DIR/$bad.vkey: "* ]] || fail "enroll $bad: $msg"
  after=$(lab_client_exec k1 sh -c 'ip -o link; sysctl -n net.ipv4.ip_forward; iptables-save')
  [ "$before" = "$after" ] || fail "enroll with the $bad key file changed the host"
  [ -e "$LAB_DIR/k1/wg.conf" ] && fail "enroll with the $bad key file wrote wg.conf"
done
ok "truncated and garbage key files are refused at enroll with the file named; the host is unchanged"

# --- the private host behind both connectors ---------------------------------------
ph="$LAB_PREFIX-ph"
lab_netns_add "$ph"
ip -n "$ph" link set lo up
ip -n "$ph" addr add "$HOST_IP/32" dev lo
for k in 1 2; do
  ip -n "$LAB_PREFIX-k$k" link add "p$k" type veth peer name "e$k" netns "$ph"
  ip -n "$LAB_PREFIX-k$k" addr add "10.217.$k.1/24" dev "p$k"
  ip -n "$LAB_PREFIX-k$k" link set "p$k" up
  ip -n "$ph" addr add "10.217.$k.2/24" dev "e$k"
  ip -n "$ph" link set "e$k" up
  ip -n "$LAB_PREFIX-k$k" route add 10.8.0.0/16 via "10.217.$k.2"
done
ip netns exec "$ph" python3 "$LAB_DIR/listener.py" &
LISTENER_PID=$!

enroll k1 "$LAB_DIR/a.vkey" >/dev/null || fail "enroll A"
wait_for 30 carried_by 10.8.0.0/16 "$pubA" || fail "server 1 did not give 10.8.0.0/16 to A"
enroll k2 "$LAB_DIR/b.vkey" >/dev/null || fail "enroll B"
lab_client_exec k2 ping -c 1 -w 15 100.100.100.1 >/dev/null || fail "B cannot reach server 1"
[ "$(lab_client_exec k1 sysctl -n net.ipv4.ip_forward)" = 1 ] || fail "no forwarding on A"
ok "A (weight 5) carries 10.8.0.0/16 at server 1; B is live"

# --- a user with a rule for the host ------------------------------------------------
call POST /user/add "{\"username\":\"u1\",\"password\":\"$(lab_sm3 U1-Pass-1)\",\"nickname\":\"U1\"}" >/dev/null ||
  fail "add u1"
u1=$(sql 1 "SELECT id FROM user WHERE username = 'u1';")
call POST /asset/add "{\"name\":\"p\",\"app\":\"tcp\",\"port\":7000,\"address\":\"$HOST_IP\"}" >/dev/null || fail "asset"
asset=$(sql 1 "SELECT id FROM asset WHERE name = 'p';")
call POST /rule/add "{\"userId\":[\"$u1\"],\"assetId\":[\"$asset\"],\"enable\":true}" >/dev/null || fail "rule"
call GET /rule/apply >/dev/null || fail "apply"
lab_client_login c2 1 u1 U1-Pass-1 "$(lab_knock_code 1)" >/dev/null || fail "u1 login"
lab_client_up c2 >/dev/null || fail "u1 up"
c2if=$(lab_client_ifname c2)
lab_client_exec c2 wg set "$c2if" peer "$(s1_key)" allowed-ips "100.100.0.0/16,10.8.0.0/16" || fail "u1 routes"
lab_client_exec c2 ip route replace 10.8.0.0/16 dev "$c2if"
wait_for 20 reaches || fail "u1 does not reach the host through A"
ok "u1 reaches 10.8.0.9:7000 through server 1 and A"

call POST /connector/edit "{\"id\":\"$idA\",\"name\":\"A2\",\"proxyNet\":[\"10.8.0.0/16\"],\"weight\":5}" >/dev/null ||
  fail "rename A"
carried_by 10.8.0.0/16 "$pubA" || fail "a rename took A's network away"
reaches || fail "u1 lost the host after a rename"
msg=$(call POST /connector/edit "{\"id\":\"$idA\",\"name\":\"A2\",\"proxyNet\":[\"10.8.0.0/16\"],\"weight\":0}" 2>&1) &&
  fail "an edit to weight 0 was taken"
[[ $msg == *权重必须大于0* ]] || fail "edit weight 0: $msg"
ok "a rename keeps A's peer and network; an edit to weight 0 is refused"

# --- networks that would swallow a server or the secure network ----------------------
# A connector carrying server 2's cluster address would have server 1 route
# it into the tunnel: heartbeats and replicated changes reach it no more.
conn_tables() {
  sql "$1" "SELECT id, name, tunnel_address, weight FROM connector ORDER BY id;
            SELECT tunnel_address, type_name, proxy_net FROM node ORDER BY tunnel_address;"
}
filter_of() { lab_exec "$1" sh -c 'iptables -S; iptables -t nat -S; ipset save' 2>&1 | grep -v temp_guest; }
before=$(conn_tables 1)
for n in 1 2; do filter_of "$n" >"$LAB_DIR/filter$n.before"; done
s2=$(lab_ip 2)
for req in "/connector/add {\"name\":\"evil\",\"proxyNet\":[\"$s2/32\"],\"weight\":9}" \
           "/connector/add {\"name\":\"evil\",\"proxyNet\":[\"10.7.0.0/16\",\"$LAB_NET.0/24\"],\"weight\":9}" \
           "/connector/add {\"name\":\"evil\",\"proxyNet\":[\"0.0.0.0/0\"],\"weight\":9}" \
           "/connector/add {\"name\":\"evil\",\"proxyNet\":[\"100.100.0.0/16\"],\"weight\":9}" \
           "/connector/edit {\"id\":\"$idA\",\"name\":\"A2\",\"proxyNet\":[\"10.8.0.0/16\",\"$s2/32\"],\"weight\":5}" \
           "/node/add {\"proxyNet\":[\"$s2/31\"]}" \
           "/connector/serverProxyNet/add {\"proxyNet\":\"$LAB_NET.0/16\"}" \
           "/connector/serverProxyNet/add {\"proxyNet\":\"100.100.7.0/24\"}"; do
  msg=$(call POST "${req%% *}" "${req#* }" 2>&1) && fail "taken: $req"
  [[ $msg == *代理网络错误*集群服务器地址* || $msg == *代理网络错误*安全网络重叠* ]] || fail "$req said: $msg"
done
for n in 1 2; do
  [ "$(conn_tables "$n")" = "$before" ] || fail "a refused network changed the tables at server $n"
  filter_of "$n" | diff "$LAB_DIR/filter$n.before" - >/dev/null || fail "a refused network changed server $n's filter"
done
carried_by 10.8.0.0/16 "$pubA" || fail "A lost its network"
reaches || fail "u1 lost the host after the refused networks"
[ "$(lab_client_call c1 GET /cluster/status | json_get "[s['online'] and s['active'] for s in d]")" = "[True, True]" ] ||
  fail "a server left the cluster"
ok "networks covering a cluster address or the secure network are refused; tables, filters and routes unchanged"

# --- failover -----------------------------------------------------------------------
# failover FROM_NAME TO_KEY: stops connector FROM and prints the seconds
# until u1 reaches the host again through TO.
failover() {
  local start end
  leave "$1"
  start=$(date +%s.%N)
  wait_for $((LIVE_WINDOW + 90)) reaches || return 1
  end=$(date +%s.%N)
  carried_by 10.8.0.0/16 "$2" || return 1
  echo "$end - $start" | bc
}
t=$(failover k1 "$pubB") || fail "u1 did not reach the host through B after A stopped"
ok "A stopped: 10.8.0.0/16 moved to B after ${t}s (liveness window ${LIVE_WINDOW}s) and u1 reaches the host"

# Adding a network moves it: B's peer goes offline at once and comes back
# with both networks once it has shaken hands again.
call POST /connector/edit "{\"id\":\"$idB\",\"name\":\"B\",\"proxyNet\":[\"10.8.0.0/16\",\"10.9.0.0/16\"],\"weight\":1}" \
  >/dev/null || fail "add a network to B"
[ -z "$(carrier 10.8.0.0/16)" ] || fail "B kept its network through the edit"
wait_for $((LIVE_WINDOW + 30)) carried_by 10.9.0.0/16 "$pubB" || fail "B did not get 10.9.0.0/16"
wait_for 10 carried_by 10.8.0.0/16 "$pubB" || fail "B did not get 10.8.0.0/16 back"
wait_for 20 reaches || fail "u1 does not reach the host after B's edit"
ok "adding a network to B takes its peer offline; it comes back carrying both"

# --- key file with the other server down ----------------------------------------------
lab_stop 2
sleep 12  # past the 9 s heartbeat window
keyfile "/connector/keyFile?id=$idA" "$LAB_DIR/a1.vkey" || fail "no key file with server 2 down"
# Two servers in a.vkey, one now: the sealed record shrinks by one entry.
[ "$(stat -c %s "$LAB_DIR/a1.vkey")" -lt "$(stat -c %s "$LAB_DIR/a.vkey")" ] ||
  fail "the key file made with server 2 down is not smaller"
ok "a key file asked for with server 2 down lists fewer servers"

if [ "$ROUNDS" -gt 0 ]; then
  # Rounds alternate: bring the stopped connector back, let it be live,
  # stop the carrying one.
  times=()
  from=k2 to=k1 toKey=$pubA fromFile=a.vkey
  for r in $(seq "$ROUNDS"); do
    enroll "$to" "$LAB_DIR/$fromFile" >/dev/null || fail "re-enroll $to"
    lab_client_exec "$to" ping -c 1 -w 15 100.100.100.1 >/dev/null || fail "$to cannot reach server 1"
    t=$(failover "$from" "$toKey") || fail "round $r: no failover"
    times+=("$t")
    echo "round $r: ${t}s"
    if [ "$to" = k1 ]; then from=k1 to=k2 toKey=$pubB fromFile=b.vkey; else from=k2 to=k1 toKey=$pubA fromFile=a.vkey; fi
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  # The window runs from the stopped connector's last handshake, which is
  # up to about two minutes before the stop: rounds end below the window.
  printf 'connector failover: median %.1f s over %d rounds (liveness window %d s from the last handshake, reconciliation every 3 s)\n' \
    "$median" "$ROUNDS" "$LIVE_WINDOW"
fi
