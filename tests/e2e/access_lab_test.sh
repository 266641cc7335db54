#!/usr/bin/env bash
# What users may reach, through a two-server cluster and real client
# tunnels: for a generated rule set over groups three levels deep, the
# assets /c/accounts lists for each user are exactly those the user can
# open a TCP connection to after the apply; credentials by account id and
# by web host; the personal safe with its ownership check, ids that agree
# on both servers, bad input, one user's loop of changes against the rate
# and the cap; the client's commands for both; the administrator's reach
# view (veyra-client reach) against what each user's client is shown.
#
#                 bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────┬──────────┬──────────┬──────────┬──────────┐
#   s1 .1      s2 .2      c1 .101    c2 .102    c3 .103    c4 .104
#    │ r1        │ r2     superman    u1         u2         u3
#    └───────────┴── assets 10.216.0.1-8 (lo of one namespace), e1, e2
#        10.215.N.1 on server N; N masquerades towards the assets
#   Every asset address listens on TCP 7000.
#
# usage: access_lab_test.sh VEYRA VEYRA_CLIENT
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_test_init "$1" "$2"

fail() { lab_fail "$@"; }
ok() { lab_ok "$@"; }

ASSETS=8
LISTENER_PID=""
DB=$LAB_DB
json_get() { lab_json_get "$1"; }
sql() { lab_exec "$1" sqlite3 "$DB" "$2"; }
call() { lab_client_call c1 "$@"; }
as() { local c=$1; shift; lab_client_call "$c" "$@"; }
client() { local c=$1; shift; lab_client_exec "$c" "$LAB_CLIENT_TOOL" "$@" --server "100.100.100.${LAB_CLIENT_SERVER[$c]:-1}"; }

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
        self.request.sendall(b"ok\n")
class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
Server(("0.0.0.0", 7000), Tcp).serve_forever()
PY

# reachable.py ADDRESS...: prints the addresses whose TCP 7000 answers.
cat >"$LAB_DIR/reachable.py" <<'PY'
import socket, sys, concurrent.futures as cf
# A refused address is tried twice, so that a first packet lost while the
# tunnel or a neighbour entry comes up is not taken for the filter's drop.
def probe(a):
    for _ in range(2):
        try:
            s = socket.create_connection((a, 7000), timeout=3)
            s.settimeout(3)
            if s.recv(8) == b"ok\n":
                return a
        except OSError:
            pass
    return None
with cf.ThreadPoolExecutor(16) as ex:
    print(" ".join(sorted(a for a in ex.map(probe, sys.argv[1:]) if a)))
PY

lab_cluster_meshed 2 || fail "the cluster did not come up"

asset_ns="$LAB_PREFIX-asset"
lab_netns_add "$asset_ns"
ip -n "$asset_ns" link set lo up
for k in $(seq $ASSETS); do ip -n "$asset_ns" addr add "10.216.0.$k/32" dev lo; done
for n in 1 2; do
  ip -n "$LAB_PREFIX-s$n" link add "r$n" type veth peer name "e$n" netns "$asset_ns"
  ip -n "$LAB_PREFIX-s$n" addr add "10.215.$n.1/24" dev "r$n"
  ip -n "$LAB_PREFIX-s$n" link set "r$n" up
  ip -n "$asset_ns" addr add "10.215.$n.2/24" dev "e$n"
  ip -n "$asset_ns" link set "e$n" up
  ip -n "$LAB_PREFIX-s$n" route add 10.216.0.0/24 via "10.215.$n.2"
  lab_exec "$n" ipset add proxyNet 10.216.0.0/24 -exist || fail "proxyNet at server $n"
done
ip netns exec "$asset_ns" python3 "$LAB_DIR/listener.py" &
LISTENER_PID=$!

for c in 1 2 3 4; do lab_client "c$c" "10$c"; done
lab_admin_up c1 1 || fail "the administrator at server 1"

# --- groups three levels deep, users, assets with one account each -------------
group_add() {  # KIND NAME [PARENT_ID] -> id
  local parent=""
  [ -n "${3:-}" ] && parent=",\"parent\":{\"id\":\"$3\"}"
  call POST "/$1/group/add" "{\"label\":\"$2\"$parent}" >/dev/null || return 1
  sql 1 "SELECT id FROM $1_group WHERE name = '$2';"
}
A=$(group_add asset A) && A1=$(group_add asset A1 "$A") && A11=$(group_add asset A11 "$A1") &&
  B=$(group_add asset B) && B1=$(group_add asset B1 "$B") || fail "asset groups"
U=$(group_add user U) && U1=$(group_add user U1 "$U") && U11=$(group_add user U11 "$U1") || fail "user groups"
AGROUPS=("$A" "$A1" "$A11" "$B" "$B1")
UGROUPS=("$U" "$U1" "$U11")
ugroup_of=("$U11" "$U1" "")
for k in 1 2 3; do
  gid=${ugroup_of[$((k - 1))]}
  groups=""
  [ -n "$gid" ] && groups=",\"groupIDs\":[\"$gid\"]"
  call POST /user/add "{\"username\":\"u$k\",\"password\":\"$(lab_sm3 "U$k-Pass")\",\"nickname\":\"U$k\"$groups}" \
    >/dev/null || fail "add u$k"
done
mapfile -t USERS < <(sql 1 "SELECT id FROM user WHERE username IN ('u1','u2','u3') ORDER BY username;")
for k in $(seq $ASSETS); do
  gid=${AGROUPS[$(((k - 1) % 5))]}
  call POST /asset/add "{\"name\":\"as$k\",\"app\":\"tcp\",\"port\":7000,\"address\":\"10.216.0.$k\",\"groupIDs\":[\"$gid\"]}" \
    >/dev/null || fail "add as$k"
  aid=$(sql 1 "SELECT id FROM asset WHERE name = 'as$k';")
  call POST /account/update "{\"assetId\":\"$aid\",\"account\":[{\"id\":0,\"username\":\"acc$k\",\"password\":\"Acc-$k\"}]}" \
    >/dev/null || fail "account of as$k"
done
mapfile -t ASSET_IDS < <(sql 1 "SELECT id FROM asset ORDER BY name;")
mapfile -t ACCOUNT_IDS < <(sql 1 "SELECT account.id FROM account JOIN asset ON asset.id = account.asset_id ORDER BY asset.name;")

# --- a generated rule set ----------------------------------------------------------
python3 - "$LAB_DIR/rules.jsonl" "${#AGROUPS[@]}" "${AGROUPS[@]}" "${UGROUPS[@]}" "${USERS[@]}" "${ASSET_IDS[@]}" \
  "${ACCOUNT_IDS[@]}" <<'PY'
import json, random, sys
out, na = sys.argv[1], int(sys.argv[2])
rest = sys.argv[3:]
ag, rest = rest[:na], rest[na:]
ug, users, rest = rest[:3], rest[3:6], rest[6:]
assets, accounts = rest[:len(rest) // 2], rest[len(rest) // 2:]
rnd = random.Random(1216)
with open(out, "w") as f:
    for _ in range(30):
        r = {"userRecur": rnd.random() < 0.5, "assetRecur": rnd.random() < 0.5, "enable": rnd.random() < 0.8}
        if rnd.random() < 0.3: r["userId"] = [rnd.choice(users)]
        else: r["userGroupId"] = [rnd.choice(ug)]
        x = rnd.random()
        if x < 0.25: r["assetId"] = [rnd.choice(assets)]
        elif x < 0.45: r["accountId"] = [rnd.choice(accounts)]
        else: r["assetGroupId"] = [rnd.choice(ag)]
        f.write(json.dumps(r) + "\n")
PY
while read -r rule; do call POST /rule/add "$rule" >/dev/null || fail "rule $rule"; done <"$LAB_DIR/rules.jsonl"
call POST /rule/changeMode '{"mode":"router"}' >/dev/null || fail "router mode"
call GET /rule/apply >/dev/null || fail "apply"

login() {  # CLIENT USER N
  lab_client_down "$1" >/dev/null 2>&1
  lab_client_login "$1" "$3" "$2" "${2^^}-Pass" "$(lab_knock_code "$3")" >/dev/null || return 1
  lab_client_up "$1" >/dev/null || return 1
  lab_client_exec "$1" ping -c 1 -w 10 "100.100.100.$3" >/dev/null || return 1
  local ifname peer
  ifname=$(lab_client_ifname "$1")
  peer=$(lab_client_exec "$1" wg show "$ifname" peers | head -n 1)
  lab_client_exec "$1" wg set "$ifname" peer "$peer" allowed-ips "100.100.0.0/16,10.216.0.0/24" &&
    lab_client_exec "$1" ip route replace 10.216.0.0/24 dev "$ifname"
}
# The asset addresses /c/accounts lists for the client's user, over every group.
listed() {
  local g
  for g in "${AGROUPS[@]}"; do as "$1" GET "/c/accounts?groupId=$g" | json_get "'\n'.join(a['assetAddress'] for a in d)"; done |
    { grep . || true; } | sort -u | tr '\n' ' ' | sed 's/ $//'
}
all_addresses=$(for k in $(seq $ASSETS); do printf '10.216.0.%s ' "$k"; done)

login c2 u1 1 && login c3 u2 2 && login c4 u3 1 || fail "user logins"
total=0
for c in c2 c3 c4; do
  seen=$(listed "$c") || fail "listing for $c"
  reached=$(lab_client_exec "$c" python3 "$LAB_DIR/reachable.py" $all_addresses)
  if [ "$seen" != "$reached" ]; then
    {
      echo "--- rules"; sql 1 "SELECT * FROM rule;"
      echo "--- assets"; sql 1 "SELECT id, name, address FROM asset;"
      echo "--- accounts"; sql 1 "SELECT id, asset_id FROM account;"
      echo "--- users"; sql 1 "SELECT id, username, tunnel_address FROM user;"
      echo "--- chain at ${LAB_CLIENT_SERVER[$c]}"; lab_exec "${LAB_CLIENT_SERVER[$c]}" iptables -S VEYRA-RULE
      lab_exec "${LAB_CLIENT_SERVER[$c]}" ipset list
    } >&2 2>&1
    fail "$c: /c/accounts lists [$seen] but the filter lets through [$reached]"
  fi
  total=$((total + $(wc -w <<<"$seen")))
done
[ "$total" -gt 0 ] && [ "$total" -lt $((3 * ASSETS)) ] || fail "the generated rules grant $total of $((3 * ASSETS)) pairs"
ok "30 generated rules: for each of three users, what /c/accounts lists is what TCP reaches ($total of $((3 * ASSETS)) pairs)"

# --- the administrator's reach view against what each user's client is shown -----
# "user asset account" lines, from the tables `veyra-client reach` prints
# (every generated asset has one account, so each cell is one word) and
# from the user's own /c/assetGroup and /c/accounts.
tree_ids="(lambda f: f(f, d))(lambda f, ns: [x for n in (ns or []) for x in [n['id']] + f(f, n.get('children'))])"
shown_pairs() {  # CLIENT USERNAME
  local g
  for g in $(as "$1" GET /c/assetGroup | json_get "' '.join($tree_ids)"); do
    as "$1" GET "/c/accounts?groupId=$g" | json_get "'\n'.join('$2 ' + a['assetName'] + ' ' + a['username'] for a in d)"
  done | { grep . || true; } | sort -u
}
enabled=" $(sql 1 "SELECT id FROM rule WHERE enable = 1;" | tr '\n' ' ')"
only_enabled_rules() {  # WHAT FIRST_RULE_COLUMN TABLE
  local id
  for id in $(awk -v from="$2" 'NR > 1 { for (i = from; i <= NF; i++) { gsub(",", "", $i); print $i } }' <<<"$3"); do
    [[ "$enabled" == *" $id "* ]] || fail "$1 names rule $id, which is not enabled: $3"
  done
}
shown="" by_user="" by_asset=""
for k in 1 2 3; do
  c="c$((k + 1))"
  shown+=$(shown_pairs "$c" "u$k")$'\n'
  table=$(client c1 reach --user "${USERS[$((k - 1))]}") || fail "reach --user u$k: $table"
  by_user+=$(awk -v u="u$k" 'NR > 1 { print u, $2, $6 }' <<<"$table")$'\n'
  only_enabled_rules "reach --user u$k" 7 "$table"
done
for aid in "${ASSET_IDS[@]}"; do
  name=$(sql 1 "SELECT name FROM asset WHERE id = '$aid';")
  table=$(client c1 reach --asset "$aid") || fail "reach --asset $name: $table"
  by_asset+=$(awk -v a="$name" 'NR > 1 { print $2, a, $5 }' <<<"$table")$'\n'
  only_enabled_rules "reach --asset $name" 6 "$table"
done
shown=$(grep . <<<"$shown" | sort) by_user=$(grep . <<<"$by_user" | sort) by_asset=$(grep . <<<"$by_asset" | sort)
[ -n "$shown" ] || fail "the generated rules show nothing to anyone"
[ "$by_user" = "$shown" ] || fail "reach --user lists
$by_user
but the clients are shown
$shown"
[ "$by_asset" = "$shown" ] || fail "reach --asset lists
$by_asset
but the clients are shown
$shown"
out=$(client c2 reach --user "${USERS[0]}" 2>&1) && fail "a user who is no administrator got the reach view: $out"
grep -q "HTTP 403" <<<"$out" || fail "reach from a user: $out"
out=$(client c1 reach --user no-such-user 2>&1) && fail "an unknown user answered: $out"
grep -q "找不到该用户" <<<"$out" || fail "reach of an unknown user: $out"
ok "veyra-client reach: from either side, the $(wc -l <<<"$shown") user-asset-account triples the users' clients are shown, through enabled rules; administrators only"

# --- the three /c/ routes on a fixed rule ----------------------------------------
P=$(group_add asset P) || fail "group P"
call POST /asset/add "{\"name\":\"portal\",\"app\":\"web\",\"port\":443,\"address\":\"portal.lab\",\"groupIDs\":[\"$P\"]}" \
  >/dev/null || fail "add portal"
portal=$(sql 1 "SELECT id FROM asset WHERE name = 'portal';")
call POST /account/update "{\"assetId\":\"$portal\",\"account\":[{\"id\":0,\"username\":\"web\",\"password\":\"Web-Pass\"}]}" \
  >/dev/null || fail "portal account"
portal_acc=$(sql 1 "SELECT id FROM account WHERE asset_id = '$portal';")
call POST /rule/add "{\"userId\":[\"${USERS[0]}\"],\"assetId\":[\"$portal\"],\"enable\":true}" >/dev/null || fail "portal rule"
call POST /rule/add "{\"userId\":[\"${USERS[0]}\"],\"assetId\":[\"$portal\"],\"enable\":false}" >/dev/null || fail "disabled rule"
n=$(as c2 GET "/c/accounts?groupId=$P" | json_get "sum(a['username'] == 'web' for a in d)")
[ "$n" = 1 ] || fail "the portal listed $n times for u1 (one enabled, one disabled rule)"
as c2 GET /c/assetGroup | json_get "d" | grep -q "'P'" || fail "P is not in u1's tree"
got=$(as c2 GET "/c/account?webHost=https://portal.lab/") || fail "by web host: $got"
[ "$(json_get "d" <<<"$got")" = "[{'username': 'web', 'password': 'Web-Pass'}]" ] || fail "by web host: $got"
got=$(as c2 GET "/c/account?accountId=$portal_acc") || fail "by id: $got"
[ "$(json_get "d[0]['password']" <<<"$got")" = Web-Pass ] || fail "by id: $got"
got=$(as c3 GET "/c/account?accountId=$portal_acc") || fail "u2 by id: $got"
[ "$got" = "[]" ] || fail "a non-permitted id gave u2 $got"
out=$(as c3 GET "/c/account" 2>&1) && fail "neither id nor host answered"
grep -q "invalid id or url" <<<"$out" || fail "neither id nor host: $out"
out=$(as c3 GET "/c/accounts" 2>&1) && fail "accounts without a group answered"
grep -q "The groupId field is required" <<<"$out" || fail "accounts without a group: $out"
enabled_portal=$(sql 1 "SELECT id FROM rule WHERE asset_id LIKE '%$portal%' AND enable = 1;")
out=$(client c1 reach --asset "$portal") || fail "reach --asset portal: $out"
[ "$(awk 'NR > 1 { print $2, $5, $6 }' <<<"$out")" = "u1 web $enabled_portal" ] ||
  fail "reach --asset portal (rule $enabled_portal enabled, its duplicate not): $out"
ok "/c/ routes: a web host with scheme and slash matches the bare host; an unpermitted id gives []; a disabled duplicate adds nothing"

# --- the personal safe --------------------------------------------------------------
as c2 POST /u/asset/add '{"name":"mail","address":"mail.lab"}' >/dev/null || fail "u1 adds mail"
as c3 POST /u/asset/add '{"name":"wiki","address":"https://wiki.lab"}' >/dev/null || fail "u2 adds wiki"
mail=$(sql 1 "SELECT id FROM user_asset WHERE name = 'mail';")
wiki=$(sql 2 "SELECT id FROM user_asset WHERE name = 'wiki';")
for n in 1 2; do
  [ "$(sql "$n" "SELECT id || ' ' || address FROM user_asset ORDER BY name;")" = "$mail http://mail.lab
$wiki https://wiki.lab" ] || fail "personal assets at server $n: $(sql "$n" "SELECT * FROM user_asset;")"
done
[ "$(as c2 GET /u/assets | json_get "[(a['name'], a['accounts']) for a in d]")" = "[('mail', [])]" ] || fail "u1's list"
printf 'Mail-1\n' >"$LAB_DIR/mail.pw"
client c2 safe account-add --id "$mail" --username me --password-file "$LAB_DIR/mail.pw" >/dev/null ||
  fail "account add through the client"
printf 'Mail-2\n' | client c2 safe account-add --id "$mail" --username me >/dev/null || fail "account add from stdin"
[ "$(as c2 GET /u/assets | json_get "d[0]['accounts']")" = "[{'username': 'me', 'password': ''}, {'username': 'me', 'password': ''}]" ] ||
  fail "listed accounts: $(as c2 GET /u/assets)"
[ "$(as c2 GET "/u/account?id=$mail&username=me" | json_get "d['password']")" = Mail-2 ] || fail "the later account"
[ "$(as c2 GET "/c/account?webHost=https://mail.lab/" | json_get "[a['password'] for a in d]")" = "['Mail-1', 'Mail-2']" ] ||
  fail "the personal fallback for u1"
out=$(as c3 GET "/c/account?webHost=mail.lab" 2>&1) && fail "u2 got u1's safe: $out"
grep -q "can not get accounts" <<<"$out" || fail "u2's fallback: $out"
ok "personal safe: ids agree on both servers, scheme added, passwords listed empty, fallback for the owner only"

before=$(sql 1 "SELECT count(*) || ':' || group_concat(name || address || ifnull(accounts, ''), '|') FROM user_asset;")
for id in "$mail" "$((mail + 1))" "$((mail - 1))" -1 0; do
  for req in "POST /u/asset/update {\"id\":$id,\"name\":\"x\",\"address\":\"y\"}" "POST /u/asset/del {\"id\":$id}" \
    "GET /u/account?id=$id&username=me" "POST /u/account/add {\"id\":$id,\"username\":\"x\",\"password\":\"y\"}" \
    "POST /u/account/del {\"id\":$id,\"username\":\"me\"}"; do
    read -r method path body <<<"$req"
    out=$(as c3 "$method" "$path" ${body:+"$body"} 2>&1) && fail "u2: $req answered $out"
    grep -q "资产不属于该用户" <<<"$out" || fail "u2: $req: $out"
  done
done
big=$(head -c 100000 /dev/zero | tr '\0' 'n')
for body in '{"id":99999999999999999999999,"username":"a","password":"b"}' '{"username":"a","password":"b"}' \
  '{"id":"abc","username":"a","password":"b"}' '{"id":[1],"username":"a","password":"b"}' \
  "{\"id\":$mail,\"username\":\"$big\",\"password\":\"b\"}" "{\"id\":$mail,\"username\":\"a\",\"password\":\"$big\"}"; do
  out=$(as c2 POST /u/account/add "$body" 2>&1) && fail "bad input stored: ${body:0:80}"
  grep -qE "field is (required|too long)|invalid|cannot|must" <<<"$out" || fail "bad input ${body:0:80}: $out"
done
out=$(as c2 POST /u/asset/add "{\"name\":\"$big\",\"address\":\"x\"}" 2>&1) && fail "a 100 KB name was stored"
[ "$(sql 1 "SELECT count(*) || ':' || group_concat(name || address || ifnull(accounts, ''), '|') FROM user_asset;")" = "$before" ] ||
  fail "something changed: $(sql 1 "SELECT * FROM user_asset;")"
lab_daemon_running 1 || fail "server 1 is not running after bad input"
ok "u2 cannot read, change or delete u1's asset or accounts, even guessing ids; bad input is refused and nothing changes"

# --- the client's commands ------------------------------------------------------
out=$(client c2 groups) || fail "groups: $out"
grep -q " P$" <<<"$out" || fail "groups table: $out"
out=$(client c2 accounts --group "$P") || fail "accounts: $out"
grep -E "^ *$portal_acc +web +portal" <<<"$out" >/dev/null || fail "accounts table: $out"
out=$(client c2 account --id "$portal_acc") || fail "account: $out"
grep -q "Web-Pass" <<<"$out" || fail "account: $out"
client c2 safe add --name notes --address notes.lab >/dev/null || fail "safe add"
notes=$(sql 1 "SELECT id FROM user_asset WHERE name = 'notes';")
client c2 safe update --id "$notes" --name notes2 --address https://notes.lab >/dev/null || fail "safe update"
out=$(client c2 safe list) || fail "safe list: $out"
grep -E "$notes +notes2 +https://notes.lab" <<<"$out" >/dev/null || fail "safe list: $out"
out=$(client c2 safe account-get --id "$mail" --username me) || fail "safe account-get: $out"
grep -q "Mail-2" <<<"$out" || fail "safe account-get: $out"
client c2 safe account-del --id "$mail" --username me >/dev/null || fail "safe account-del"
client c2 safe del --id "$notes" >/dev/null || fail "safe del"
[ "$(sql 2 "SELECT count(*) FROM user_asset WHERE uid = '${USERS[0]}';")" = 1 ] || fail "u1's safe at server 2"
[ "$(sql 2 "SELECT accounts FROM user_asset WHERE id = $mail;")" = "[]" ] || fail "mail's accounts at server 2"
ok "veyra-client: groups, accounts and an account's credentials; the safe's list, add, update, delete and accounts"

# --- one user's loop of personal changes; the cap -------------------------------------
# u3 adds 60 assets, 8 in flight at once: the first 30 (the burst) and a few
# more as the rate refills go through on both servers, the rest are refused
# by name; u1's own changes keep working.
u3=${USERS[2]}
started=$SECONDS
flight=()
for k in $(seq 60); do
  as c4 POST /u/asset/add "{\"name\":\"spam$k\",\"address\":\"spam.lab\"}" >"$LAB_DIR/spam.$k" 2>&1 &
  flight+=($!)
  if ((k % 8 == 0)); then
    wait "${flight[@]}"
    flight=()
  fi
done
[ ${#flight[@]} = 0 ] || wait "${flight[@]}"
took=$((SECONDS - started))
stored=$(sql 1 "SELECT count(*) FROM user_asset WHERE uid = '$u3';")
refused=$(grep -l "个人资产操作过于频繁" "$LAB_DIR"/spam.* | wc -l)
# The burst of 30, then one every 2 s of the loop's run.
[ "$stored" -ge 30 ] && [ "$stored" -le $((31 + took / 2)) ] || fail "u3's loop stored $stored of 60 assets in $took s"
[ $((stored + refused)) = 60 ] || fail "u3's loop: $stored stored, $refused refused by rate: $(cat "$LAB_DIR"/spam.* | sort | uniq -c)"
[ "$(sql 2 "SELECT count(*) FROM user_asset WHERE uid = '$u3';")" = "$stored" ] || fail "u3's assets differ at server 2"
as c2 POST /u/asset/add '{"name":"after-spam","address":"x"}' >/dev/null || fail "u1's add while u3 is throttled"
[ "$(sql 2 "SELECT count(*) FROM user_asset WHERE name = 'after-spam';")" = 1 ] || fail "u1's add did not reach server 2"
ok "a user's loop of 60 adds in $took s stores $stored on both servers, $refused refused by rate; another user's add goes through"

# The cap, reached by rows put straight into server 1's table (the route
# checks it there, before anything is replicated).
sql 1 "WITH RECURSIVE n(k) AS (SELECT $stored + 1 UNION ALL SELECT k + 1 FROM n WHERE k < 500)
       INSERT INTO user_asset (id, uid, name, address, accounts) SELECT 900000000 + k, '$u3', 'filler', 'x', '[]' FROM n;" ||
  fail "filling u3's safe at server 1"
out=$(as c4 POST /u/asset/add '{"name":"one-more","address":"x"}' 2>&1) && fail "an add beyond the cap: $out"
grep -q "个人资产数量已达上限（最多 500 个）" <<<"$out" || fail "the cap's refusal: $out"
[ "$(sql 2 "SELECT count(*) FROM user_asset WHERE uid = '$u3';")" = "$stored" ] || fail "the refused add reached server 2"
sql 1 "DELETE FROM user_asset WHERE name = 'filler';" || fail "emptying the filler"
ok "an add beyond 500 personal assets is refused by name and reaches no server"

# --- a caller that is no user (as an agent's or connector's address is) ------------
c4_addr=$(sql 1 "SELECT tunnel_address FROM user WHERE username = 'u3';")
sql 1 "UPDATE user SET tunnel_address = '100.100.77.7/32' WHERE username = 'u3';" || fail "moving u3 away"
out=$(as c4 GET /c/assetGroup 2>&1) && fail "a caller of no user got groups: $out"
grep -qF "can not found user of $c4_addr" <<<"$out" || fail "no-user caller: $out"
out=$(as c4 GET /u/assets 2>&1) && fail "a caller of no user got a safe: $out"
grep -q "找不到该用户" <<<"$out" || fail "no-user caller's safe: $out"
ok "a caller whose address is no user's is refused by name ($c4_addr)"
