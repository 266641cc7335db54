#!/usr/bin/env bash
# The client road through a three-server cluster in the lab, with real
# WireGuard clients (wireguard-go + wg) driven by veyra-client:
#
#                    bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────┬──────────┬──────────┬─────────┬─────────┬─────────┐
#   s1 .1      s2 .2      s3 .3      c1 .101   c2 .102   c3 .103   c4 .104
#   c1: superman (administrator) at s1, tunnel up
#   c2: bob (user) at s2, tunnel up: must appear at s1 and s3 too
#   c3: carol (user) at s1, logs in twice and never brings a tunnel up
#   c4: dave, logs in at s2 and s3 after router mode, with and without knocking
#
# usage: client_road_test.sh VEYRA VEYRA_CLIENT
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_test_init "$1" "$2"

fail() { lab_fail "$@"; }
ok() { lab_ok "$@"; }

DB=$LAB_DB
# jq-like reads of a JSON document on stdin: json_get EXPR, with `d` the
# document, printed by Python.
json_get() { lab_json_get "$1"; }

add_user() { lab_add_user 3 "$@" || fail "seeding $2"; }

# Peers of server N's device as "key address-list" lines.
peers_of() { lab_exec "$1" wg show vy allowed-ips; }
# The public key of server N's peer holding ADDRESS, "" when none.
peer_with() { peers_of "$1" | awk -v a="$2" '$2 == a { print $1 }'; }
# Seconds since the epoch with fractions, for windows measured here.
now() { date +%s.%N; }
elapsed() { awk -v a="$(now)" -v b="$1" 'BEGIN { print a - b }'; }

# A server's entry in the cluster status as seen by client c1.
status_field() {  # SERVER_ID EXPR
  lab_client_call c1 GET /cluster/status 2>/dev/null |
    json_get "next((str($2) for s in d if s['clusterId'] == $1), '')"
}

lab_cluster_meshed 3 || fail "the cluster did not come up with every server online at the others"
add_user 0000000000000000000000000000b0b0 bob Bob-Pass-1 100.100.60.2/32
add_user 0000000000000000000000000000ca01 carol Carol-Pass-1 100.100.60.3/32
add_user 0000000000000000000000000000da01 dave Dave-Pass-1 100.100.60.4/32
old_code=$(lab_knock_code 3)
[ -n "$old_code" ] || fail "server 3 reports no knock code"
for c in 1 2 3 4; do lab_client "c$c" $((100 + c)); done

# --- administrator at server 1 -----------------------------------------------
lab_admin_up c1 1 || fail "the administrator at server 1 from c1"
ok "login in open mode brings up a working tunnel"

online=$(lab_client_call c1 GET /cluster/status | json_get "' '.join(str(s['clusterId']) for s in d if s['online'])")
[ "$online" = "1 2 3" ] || fail "cluster status lists online: '$online'"
ok "GET /cluster/status through the tunnel lists servers 1 2 3 online"

# --- wrong credentials ---------------------------------------------------------
for who in "bob Wrong-Pass" "nobody Bob-Pass-1"; do
  # shellcheck disable=SC2086
  out=$(lab_client_login c3 1 $who 2>&1) && fail "login '$who' succeeded"
  grep -q "username or Password not correct" <<<"$out" || fail "login '$who' said: $out"
done
ok "wrong password and unknown user get the same answer"

# --- a user at server 2 appears at the others; he is no administrator ----------
lab_client_login c2 2 bob Bob-Pass-1 >/dev/null || fail "bob login at server 2"
lab_client_up c2 || fail "c2 tunnel up"
lab_client_exec c2 ping -c 1 -w 10 100.100.100.2 >/dev/null || fail "c2 cannot ping 100.100.100.2"
bob_key=$(peer_with 2 100.100.60.2/32)
[ -n "$bob_key" ] || fail "server 2 has no peer for bob"
for n in 1 3; do
  found=""
  for _ in $(seq 40); do
    [ "$(peer_with "$n" 100.100.60.2/32)" = "$bob_key" ] && { found=1; break; }
    sleep 0.25
  done
  [ -n "$found" ] || fail "bob's key did not reach server $n: $(peers_of "$n")"
  endpoint=$(lab_exec "$n" wg show vy endpoints | awk -v k="$bob_key" '$1 == k { print $2 }')
  [ "$endpoint" = "(none)" ] || fail "server $n gave bob an endpoint: $endpoint"
done
ok "a client online at server 2 is added at servers 1 and 3 with only its tunnel address"

out=$(lab_client_call c2 GET /cluster/status 2>&1) && fail "bob read the cluster status: $out"
grep -q "Forbidden" <<<"$out" || fail "bob's cluster status call said: $out"
ok "a user who is no administrator gets 403 Forbidden"

lab_client_call c2 POST /c/update '{"nickName":"Bobby"}' >/dev/null || fail "bob's own update"
for n in 1 2 3; do
  row=$(lab_exec "$n" sqlite3 "$DB" "SELECT nick_name || ' ' || password FROM user WHERE username = 'bob';")
  [ "$row" = "Bobby $(lab_sm3 Bob-Pass-1)" ] || fail "server $n holds bob as '$row'"
done
ok "POST /c/update changes only the nickname, on every server"

# --- a second login replaces the first; a client that never shakes hands goes --
lab_client_login c3 1 carol Carol-Pass-1 >/dev/null || fail "carol's first login"
first=$(peer_with 1 100.100.60.3/32)
lab_client_login c3 1 carol Carol-Pass-1 >/dev/null || fail "carol's second login"
t0=$(now)
second=$(peer_with 1 100.100.60.3/32)
if [ -z "$first" ] || [ -z "$second" ] || [ "$first" = "$second" ]; then
  fail "carol's peers: '$first' then '$second'"
fi
[ "$(peers_of 1 | grep -c 100.100.60.3/32)" = 1 ] || fail "server 1 holds carol twice: $(peers_of 1)"
ok "a second login of the same user leaves only the second key"

sleep 10
[ "$(peer_with 1 100.100.60.3/32)" = "$second" ] || fail "carol's fresh peer went before 10 s"
gone=""
for _ in $(seq 60); do
  [ -z "$(peer_with 1 100.100.60.3/32)" ] && { gone=$(elapsed "$t0"); break; }
  sleep 0.25
done
[ -n "$gone" ] || fail "a peer that never shook hands is still there after 25 s"
echo "   (removed $(printf %.1f "$gone") s after its login)"
ok "a client that never shakes hands is removed after its 15 s grace"

# --- settings of one server -------------------------------------------------------
lab_client_call c1 POST /conf/server/update '{"clusterIP":"10.213.0.3","weight":7,"advertiseAddress":"10.213.0.3"}' \
  >/dev/null || fail "server update"
got=""
for _ in $(seq 40); do
  got=$(status_field 3 "s['advertiseAddress'] + ' ' + str(s['weight'])")
  [ "$got" = "10.213.0.3:51920 7" ] && break
  sleep 0.25
done
[ "$got" = "10.213.0.3:51920 7" ] || fail "server 3 reports '$got'"
out=$(lab_client_call c1 POST /conf/server/update \
  '{"clusterIP":"10.213.0.3","weight":9,"advertiseAddress":"no-such-host.invalid"}' 2>&1) &&
  fail "an unresolvable address was accepted"
grep -q "advertiseAddress err: " <<<"$out" || fail "unresolvable address said: $out"
sleep 4
[ "$(status_field 3 "s['weight']")" = 7 ] || fail "a refused update changed the weight"
ok "POST /conf/server/update completes the port; an unresolvable address changes nothing"

# --- a server away and back: membership window and catch-up -----------------------
t0=$(now)
lab_stop 3
left=""
for _ in $(seq 80); do
  [ "$(status_field 3 "s['online']")" = False ] && { left=$(elapsed "$t0"); break; }
  sleep 0.25
done
[ -n "$left" ] || fail "server 3 still online 20 s after it stopped"
echo "   (server 3 left server 1's online list $(printf %.1f "$left") s after it stopped)"
awk -v t="$left" 'BEGIN { exit !(t <= 15) }' || fail "server 3 left only after $left s"
ok "a stopped server leaves the online list within the heartbeat window"

lab_client_call c1 POST /conf/knockSecurityCode '{"code":"e2e42"}' >/dev/null || fail "knock code update"
lab_exec 3 service veyra start >/dev/null 2>&1 || fail "restart of server 3"
t0=$(now)
state=""
for _ in $(seq 80); do
  want=$(status_field 1 "s['configLogNum']")
  state=$(status_field 3 "str(s['online']) + ' ' + str(s['active']) + ' ' + str(s['configLogNum'])")
  [ "$state" = "True True $want" ] && break
  sleep 0.25
done
[ "$state" = "True True $want" ] || fail "server 3 after restart: '$state', server 1 is at $want"
echo "   (server 3 back online, active at log $want, $(printf %.1f "$(elapsed "$t0")") s after its start)"
ok "a restarted server rejoins and catches up on what it missed"

# --- router mode: the login port opens only after a knock ---------------------------
lab_client_call c1 POST /rule/changeMode '{"mode":"router"}' >/dev/null || fail "mode change"
lab_stop 3
lab_exec 3 service veyra start >/dev/null 2>&1 || fail "second restart of server 3"
for _ in $(seq 40); do
  [ "$(status_field 3 "s['online']")" = True ] && break
  sleep 0.25
done
for n in 2 3; do
  LAB_LOGIN_TIMEOUT=3 lab_client_login c4 "$n" dave Dave-Pass-1 >/dev/null 2>&1 &&
    fail "login at server $n answered without a knock"
done
LAB_LOGIN_TIMEOUT=3 lab_client_login c4 3 dave Dave-Pass-1 "$old_code" >/dev/null 2>&1 &&
  fail "server 3 accepted a knock with the old code"
lab_client_login c4 3 dave Dave-Pass-1 e2e42 >/dev/null || fail "login at server 3 after a knock with the new code"
lab_client_up c4 || fail "c4 tunnel up"
lab_client_exec c4 ping -c 1 -w 10 100.100.100.3 >/dev/null || fail "c4 cannot ping 100.100.100.3"
ok "router mode: login only after a knock, with the code changed while the server was away"

echo "ok: client road"
