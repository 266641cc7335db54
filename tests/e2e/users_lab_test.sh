#!/usr/bin/env bash
# Users and user groups through a three-server cluster, driven by the first
# administrator through a client tunnel; a server stopped during the changes
# catches up; a demoted administrator is refused at once on every server;
# bad input leaves every table as it was.
#
#                    bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────┬──────────┬──────────┬─────────┬─────────┐
#   s1 .1      s2 .2      s3 .3      c1 .101   c2 .102
#   c1: superman (administrator) at s1, tunnel up; makes every change
#   c2: eve, made administrator and demoted again; logs in at s1, s2, s3
#   s3: stopped while the middle group goes, then restarted
#
# usage: users_lab_test.sh VEYRA VEYRA_CLIENT
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_test_init "$1" "$2"

fail() { lab_fail "$@"; }
ok() { lab_ok "$@"; }

DB=$LAB_DB
sm3() { lab_sm3 "$1"; }
json_get() { lab_json_get "$1"; }
sql() { lab_exec "$1" sqlite3 "$DB" "$2"; }

# call METHOD PATH [JSON]: superman's call at server 1; prints the data.
call() { lab_client_call c1 "$@"; }
# The id of the user group labelled $1, read at server 1.
group_id() { sql 1 "SELECT id FROM user_group WHERE name = '$1';"; }
user_id() { sql 1 "SELECT id FROM user WHERE username = '$1';"; }
groups_of() { sql "$1" "SELECT g.name FROM group_user m JOIN user_group g ON g.id = m.gid JOIN user u ON u.id = m.uid
  WHERE u.username = '$2' ORDER BY g.name;" | tr '\n' ' '; }

# The three tables, every column but the time stamps (each server writes
# its own clock), ordered by key.
tables_of() {
  sql "$1" "SELECT 'user', id, username, password, nick_name, tunnel_address, is_admin FROM user ORDER BY id;
            SELECT 'user_group', id, name, level, parent_id FROM user_group ORDER BY id;
            SELECT 'group_user', id, gid, uid FROM group_user ORDER BY id;"
}
status_field() {  # SERVER_ID EXPR
  lab_client_call c1 GET /cluster/status 2>/dev/null |
    json_get "next((str($2) for s in d if s['clusterId'] == $1), '')"
}

# raw_post PATH BODY_FILE: an HTTP POST from c1 that the client tool would
# refuse to send; prints "HTTP_STATUS BODY", or "closed" when the server
# hung up before the body was through (its answer to an oversized body).
cat >"$LAB_DIR/raw_post.py" <<'PY'
import http.client, sys
path, body_file = sys.argv[1], sys.argv[2]
body = open(body_file, "rb").read()
c = http.client.HTTPConnection("100.100.100.1", 51922, timeout=20)
try:
    c.request("POST", path, body, {"Content-Type": "application/json"})
    r = c.getresponse()
    print(r.status, r.read().decode("utf-8", "replace"))
except (ConnectionError, http.client.HTTPException):
    print("closed")
PY
raw_post() { lab_client_exec c1 python3 "$LAB_DIR/raw_post.py" "$1" "$2"; }

lab_cluster_meshed 3 || fail "the cluster did not come up with every server online at the others"
lab_client c1 101
lab_client c2 102
lab_admin_up c1 1 || fail "the administrator at server 1 from c1"

# --- a tree three levels deep, users in it ----------------------------------------
[ "$(call GET /user/group | json_get "d['tree']")" = None ] || fail "a fresh cluster lists groups"
call POST /user/group/add '{"label":"Top"}' >/dev/null || fail "add Top"
top=$(group_id Top)
call POST /user/group/add "{\"label\":\"Mid\",\"parent\":{\"id\":\"$top\"}}" >/dev/null || fail "add Mid"
mid=$(group_id Mid)
call POST /user/group/add "{\"label\":\"Leaf\",\"parent\":{\"id\":\"$mid\"}}" >/dev/null || fail "add Leaf"
leaf=$(group_id Leaf)
call POST /user/group/add "{\"label\":\"Side\",\"parent\":{\"id\":\"$top\"}}" >/dev/null || fail "add Side"
side=$(group_id Side)
[ "$(sql 2 "SELECT level FROM user_group WHERE id = '$leaf';")" = "0,$top,$mid" ] || fail "Leaf's path at server 2"
got=$(call GET /user/group | json_get "d['tree'][0]['children'][0]['children'][0]['label']")
[ "$got" = Leaf ] || fail "tree: '$got' where Leaf belongs"
ok "a group tree three levels deep, the same path on every server"

call POST /user/add "{\"username\":\"ann\",\"password\":\"$(sm3 Ann-Pass-1)\",\"groupIDs\":\"$top,$leaf\"}" >/dev/null ||
  fail "add ann"
call POST /user/add "{\"username\":\"ben\",\"password\":\"$(sm3 Ben-Pass-1)\",\"nickname\":\"Ben\",\"groupIDs\":[\"$mid\",\"$leaf\"]}" >/dev/null ||
  fail "add ben"
call POST /user/add "{\"username\":\"cy\",\"password\":\"$(sm3 Cy-Pass-1)\",\"groupIDs\":[\"$leaf\"]}" >/dev/null ||
  fail "add cy"
[ "$(groups_of 3 ann)" = "Leaf Top " ] || fail "ann's groups at server 3: $(groups_of 3 ann)"
# Both shapes of the group list keep every group, on every server.
[ "$(groups_of 3 ben)" = "Leaf Mid " ] || fail "ben's groups at server 3: $(groups_of 3 ben)"
[ "$(sql 2 "SELECT nick_name FROM user WHERE username = 'cy';")" = "Unnamed User" ] || fail "cy's nickname"
out=$(call POST /user/add "{\"username\":\"ann\",\"password\":\"x\"}" 2>&1) && fail "a taken username was accepted"
grep -q "username 'ann' already exists" <<<"$out" || fail "taken username said: $out"
ben=$(user_id ben)
call POST /user/edit "{\"id\":\"$ben\",\"nickname\":\"Ben\",\"groupIDs\":[\"$side\",\"$leaf\"]}" >/dev/null ||
  fail "edit ben's groups"
[ "$(groups_of 2 ben)" = "Leaf Side " ] || fail "ben's groups at server 2 after the edit: $(groups_of 2 ben)"
ok "users added with comma-joined and listed groups, memberships edited on every server"

# --- server 3 away while the middle group goes --------------------------------------
lab_stop 3
for _ in $(seq 80); do
  [ "$(status_field 3 "s['online']")" = False ] && break
  sleep 0.25
done
[ "$(status_field 3 "s['online']")" = False ] || fail "server 3 still online after it stopped"
call POST /user/group/del "{\"id\":\"$mid\"}" >/dev/null || fail "delete Mid"
call POST /user/add "{\"username\":\"dan\",\"password\":\"$(sm3 Dan-Pass-1)\",\"groupIDs\":\"$top\"}" >/dev/null ||
  fail "add dan while server 3 is away"
[ "$(sql 1 "SELECT count(*) FROM user_group;")" = 2 ] || fail "Mid and Leaf still at server 1"
[ "$(groups_of 1 ann)" = "Top " ] || fail "ann's groups at server 1: $(groups_of 1 ann)"
[ "$(groups_of 1 ben)" = "Side " ] || fail "ben's groups at server 1: $(groups_of 1 ben)"
[ "$(sql 1 "SELECT count(*) FROM user;")" = 5 ] || fail "users went with the group"
lab_exec 3 service veyra start >/dev/null 2>&1 || fail "restart of server 3"
state=""
for _ in $(seq 120); do
  want=$(status_field 1 "s['configLogNum']")
  state=$(status_field 3 "str(s['online']) + ' ' + str(s['active']) + ' ' + str(s['configLogNum'])")
  [ "$state" = "True True $want" ] && break
  sleep 0.25
done
[ "$state" = "True True $want" ] || fail "server 3 after restart: '$state', server 1 is at $want"
ok "the middle group goes with its child and their memberships; server 3 catches up"

# --- a demoted administrator is refused at once, everywhere -------------------------
call POST /user/add "{\"username\":\"eve\",\"password\":\"$(sm3 Eve-Pass-1)\",\"nickname\":\"Eve\"}" >/dev/null ||
  fail "add eve"
eve=$(user_id eve)
call POST /user/edit "{\"id\":\"$eve\",\"isAdmin\":true,\"nickname\":\"Eve\"}" >/dev/null || fail "promote eve"
eve_call() {  # SERVER: eve logs in there and asks for the user list; prints the outcome
  lab_client_down c2 >/dev/null 2>&1
  lab_client_login c2 "$1" eve Eve-Pass-1 >/dev/null || { echo "login failed"; return; }
  lab_client_up c2 >/dev/null || { echo "tunnel failed"; return; }
  lab_client_call c2 POST /user '{"id":"0"}' >/dev/null 2>"$LAB_DIR/eve.err" && echo allowed ||
    head -c 200 "$LAB_DIR/eve.err"
}
for n in 1 2 3; do
  got=$(eve_call "$n")
  [ "$got" = allowed ] || fail "administrator eve at server $n: $got"
done
superman_row=$(sql 1 "SELECT id || ' ' || tunnel_address FROM user WHERE username = 'superman';")
out=$(call POST /user/edit "{\"id\":\"${superman_row% *}\",\"isAdmin\":false,\"nickname\":\"superman\",\"tunnelAddress\":\"${superman_row#* }\"}" 2>&1) &&
  fail "superman demoted himself"
grep -q "登录用户不能修改自己的角色" <<<"$out" || fail "own role change said: $out"
call POST /user/edit "{\"id\":\"${superman_row% *}\",\"nickname\":\"Superman\",\"tunnelAddress\":\"${superman_row#* }\"}" >/dev/null ||
  fail "superman's own edit without isAdmin"
call POST /user/edit "{\"id\":\"$eve\",\"isAdmin\":false,\"nickname\":\"Eve\"}" >/dev/null || fail "demote eve"
for n in 3 2 1; do
  # Server 1's order last: eve's session moves there only after the others refused.
  got=$(eve_call "$n")
  grep -q "HTTP 403" <<<"$got" || fail "demoted eve at server $n: $got"
done
ok "a demoted administrator gets 403 at his next request on every server; own role kept"

# --- rules pin groups and users; group 0 -------------------------------------------------
for n in 1 2 3; do
  sql "$n" "INSERT INTO rule (user_group_id, user_id, enable) VALUES ('[\"$side\"]', '[\"$ben\"]', 1);" ||
    fail "rule at server $n"
done
out=$(call POST /user/group/del "{\"id\":\"$side\"}" 2>&1) && fail "a group named by a rule went"
grep -q "该用户组正在被规则引用" <<<"$out" || fail "rule-named group said: $out"
out=$(call POST /user/del "{\"id\":\"$ben\"}" 2>&1) && fail "a user named by a rule went"
grep -q "该用户正在被规则引用" <<<"$out" || fail "rule-named user said: $out"
call POST /user/group/edit '{"id":"0","label":"x"}' >/dev/null || fail "edit of group 0"
call POST /user/group/del '{"id":"0"}' >/dev/null || fail "delete of group 0"
out=$(call POST /user/edit "{\"id\":\"$(user_id cy)\",\"nickname\":\"   \"}" 2>&1) && fail "a blank nickname was accepted"
grep -q "昵称不能为空" <<<"$out" || fail "blank nickname said: $out"
ok "rules pin what they name; group 0 edit and delete change nothing; blank nickname refused"

# --- bad input ----------------------------------------------------------------------
before=$(tables_of 1)
printf '{"label":' >"$LAB_DIR/b1"
printf '{"label":["x"]}' >"$LAB_DIR/b2"
printf '{"username":"zed","password":"d","groupIDs":{"a":1}}' >"$LAB_DIR/b3"
python3 -c 'import json; print(json.dumps({"label": "x" * (1 << 20)}))' >"$LAB_DIR/b4"
printf '{"id":"x%s OR %s1%s=%s1"}' "'" "'" "'" "'" >"$LAB_DIR/b5"
printf '{"id":"%%"}' >"$LAB_DIR/b6"
for spec in "/user/group/add b1" "/user/group/add b2" "/user/add b3" "/user/group/add b4" "/user/del b5" \
            "/user/group/del b6" "/user/edit b5"; do
  set -- $spec
  got=$(raw_post "$1" "$LAB_DIR/$2") || fail "no answer to $1 $2"
  case "$got" in
    "200 "*'"status":0,'*) [ "$2" = b5 ] || [ "$2" = b6 ] || fail "$1 $2 accepted: ${got:0:200}" ;;
    "200 "*'"status":'*) ;;
    "413 "* | closed) [ "$2" = b4 ] || fail "$1 $2: ${got:0:200}" ;;
    *) fail "$1 $2: ${got:0:200}" ;;
  esac
done
[ "$(tables_of 1)" = "$before" ] || fail "bad input changed the tables"
call GET /user/group >/dev/null || fail "server 1 stopped serving after bad input"
ok "malformed JSON, wrong types, a 1 MiB label and SQL characters: errors, nothing stored"

# --- a user's tunnel address: one free member address, never a range ----------------
# The packet filter and the WireGuard peers of a server, without counters
# and without the knocked doors (they come and go with their timeouts).
filter_of() { lab_exec "$1" sh -c 'iptables -S; iptables -t nat -S; ipset save' 2>&1 | grep -v temp_guest; }
peers_of() { lab_exec "$1" wg show all allowed-ips 2>&1; }
# cy is in no group any more: an edit without "groupIDs" changes no membership.
cy=$(user_id cy)
cy_addr=$(sql 1 "SELECT tunnel_address FROM user WHERE id = '$cy';")
ann_addr=$(sql 1 "SELECT tunnel_address FROM user WHERE username = 'ann';")
eve_addr=$(sql 1 "SELECT tunnel_address FROM user WHERE id = '$eve';")
edit_cy() { call POST /user/edit "{\"id\":\"$cy\",\"nickname\":\"Cy\",\"tunnelAddress\":\"$1\"}"; }
before=$(tables_of 1)
for n in 1 2 3; do filter_of "$n" >"$LAB_DIR/filter$n.before"; done
# The attack: cy's address made the whole secure network, then an
# administrator's address is one cy could send from.
for bad in "100.100.0.0/16" "0.0.0.0/0" "100.100.9.8/31" "garbage" '100.100.9.8/32\n100.100.0.0/16' \
           "100.100.9.8" "100.100.100.2/32" "$eve_addr"; do
  out=$(edit_cy "$bad" 2>&1) && fail "cy's address $bad was accepted"
  grep -q "安全网络地址" <<<"$out" || fail "address $bad said: $out"
done
for n in 1 2 3; do
  [ "$(tables_of "$n")" = "$before" ] || fail "a refused address changed the tables at server $n"
  filter_of "$n" | diff "$LAB_DIR/filter$n.before" - >/dev/null || fail "a refused address changed server $n's filter"
done
lab_client_down c2 >/dev/null 2>&1
lab_client_login c2 2 ann Ann-Pass-1 >/dev/null || fail "ann's login at server 2 after the refused edits"
lab_client_up c2 >/dev/null || fail "ann's tunnel"
lab_client_call c2 GET /c/assetGroup >/dev/null || fail "ann's client call through server 2"
grep -q "	$ann_addr\$" <(peers_of 2) || fail "ann's peer at server 2 is not her address: $(peers_of 2)"
# A range stored by an older server (as a log entry it replayed) never
# becomes a peer's allowed network: the login is refused.
sql 3 "UPDATE user SET tunnel_address = '100.100.0.0/16' WHERE id = '$cy';"
lab_client_down c2 >/dev/null 2>&1
out=$(lab_client_login c2 3 cy Cy-Pass-1 2>&1) && fail "cy logged in at server 3 with a range as address"
grep -q "用户安全网络地址错误" <<<"$out" || fail "cy's login with a range said: $out"
for n in 1 2 3; do
  peers_of "$n" | grep -q "100\.100\.0\.0/16" && fail "a peer for the whole secure network at server $n"
done
sql 3 "UPDATE user SET tunnel_address = '$cy_addr' WHERE id = '$cy';"
edit_cy 100.100.9.8/32 >/dev/null || fail "a free member address for cy"
for n in 1 2 3; do
  [ "$(sql "$n" "SELECT tunnel_address FROM user WHERE id = '$cy';")" = 100.100.9.8/32 ] ||
    fail "cy's new address at server $n"
done
ok "ranges, garbage, a server's and another user's address refused; filters and others' logins unchanged"

# --- every server holds the same rows -------------------------------------------------
ref=$(tables_of 1)
[ "$(grep -c '^group_user' <<<"$ref")" = 3 ] || fail "memberships at server 1 are not the three expected: $ref"
for n in 2 3; do
  diff <(echo "$ref") <(tables_of "$n") >"$LAB_DIR/diff$n" || fail "server $n differs from server 1: $(cat "$LAB_DIR/diff$n")"
done
ok "user, user_group and group_user agree row for row on all three servers"
