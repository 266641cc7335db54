#!/usr/bin/env bash
# Assets, asset groups and accounts through a three-server cluster, driven
# by administrators through client tunnels: memberships from a comma-joined
# list, an add refused whole, the account upsert, two accounts added at one
# moment through two servers, the key file read by a reader of our own
# written from the format (not our code), rules that pin what they name,
# bad input, the deleted asset's peer gone from every device, and all five
# tables equal row for row on every server.
#
#                    bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────┬──────────┬──────────┬─────────┬─────────┐
#   s1 .1      s2 .2      s3 .3      c1 .101   c2 .102
#   c1: superman (administrator) at s1, tunnel up; makes most changes
#   c2: ada (made administrator) at s2, tunnel up; adds accounts with c1
#
# usage: assets_lab_test.sh VEYRA VEYRA_CLIENT DATA_KEY_TEXT
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

data_key_text=$3
lab_test_init "$1" "$2"

fail() { lab_fail "$@"; }
ok() { lab_ok "$@"; }

DB=$LAB_DB
sm3() { lab_sm3 "$1"; }
json_get() { lab_json_get "$1"; }
sql() { lab_exec "$1" sqlite3 "$DB" "$2"; }
call() { lab_client_call c1 "$@"; }
group_id() { sql 1 "SELECT id FROM asset_group WHERE name = '$1';"; }
asset_id() { sql 1 "SELECT id FROM asset WHERE name = '$1';"; }
groups_of() { sql "$1" "SELECT g.name FROM group_asset m JOIN asset_group g ON g.id = m.gid JOIN asset a ON a.id = m.aid
  WHERE a.name = '$2' ORDER BY g.name;" | tr '\n' ' '; }
counts() { sql "$1" "SELECT (SELECT count(*) FROM node) || ' ' || (SELECT count(*) FROM asset) || ' ' ||
  (SELECT count(*) FROM group_asset);"; }

# The five tables, every column but the time stamps, ordered by key.
tables_of() {
  sql "$1" "SELECT 'asset', id, name, address, app, port, is_mesh, tunnel_address, web_rule_id FROM asset ORDER BY id;
            SELECT 'asset_group', id, name, level, parent_id FROM asset_group ORDER BY id;
            SELECT 'group_asset', id, gid, aid FROM group_asset ORDER BY id;
            SELECT 'account', id, asset_id, username, password FROM account ORDER BY id;
            SELECT 'node', tunnel_address, type_name, public_key, private_key, endpoint, proxy_net FROM node
              ORDER BY tunnel_address;"
}

# raw_http.py METHOD PATH [BODY_FILE] [OUT_FILE]: one raw request from a client
# to its server; prints "STATUS" and the headers as JSON; the body goes to
# OUT_FILE (or stdout after the headers).
cat >"$LAB_DIR/raw_http.py" <<'PY'
import http.client, json, sys
server, method, path = sys.argv[1], sys.argv[2], sys.argv[3]
body = open(sys.argv[4], "rb").read() if len(sys.argv) > 4 and sys.argv[4] != "-" else None
c = http.client.HTTPConnection(server, 51922, timeout=20)
try:
    c.request(method, path, body, {"Content-Type": "application/json"} if body else {})
    r = c.getresponse()
    data = r.read()
except (ConnectionError, http.client.HTTPException):
    print("closed")
    sys.exit(0)
print(r.status, json.dumps({k.lower(): v for k, v in r.getheaders()}))
if len(sys.argv) > 5:
    open(sys.argv[5], "wb").write(data)
else:
    print(data.decode("utf-8", "replace"))
PY
raw() { lab_client_exec c1 python3 "$LAB_DIR/raw_http.py" 100.100.100.1 "$@"; }

# A reader of key files written from the format alone: SM4-ECB under the
# MD5 of the data-key text (openssl), PKCS#7 padding, then MessagePack.
cat >"$LAB_DIR/keyfile.py" <<'PY'
import hashlib, json, struct, subprocess, sys
sealed = open(sys.argv[1], "rb").read()
key = hashlib.md5(sys.argv[2].encode()).hexdigest()
plain = subprocess.run(["openssl", "enc", "-d", "-sm4-ecb", "-K", key, "-nopad"], input=sealed,
                       capture_output=True, check=True).stdout
n = plain[-1]
assert 1 <= n <= 16 and plain[-n:] == bytes([n]) * n, "bad padding"
plain = plain[:-n]

def read(b, i):
    t = b[i]; i += 1
    if t <= 0x7f: return t, i
    if 0x80 <= t <= 0x8f: return read_map(b, i, t & 0x0f)
    if 0x90 <= t <= 0x9f: return read_array(b, i, t & 0x0f)
    if 0xa0 <= t <= 0xbf: return b[i:i + (t & 0x1f)].decode(), i + (t & 0x1f)
    if t >= 0xe0: return t - 0x100, i
    if t == 0xc0: return None, i
    if t in (0xc2, 0xc3): return t == 0xc3, i
    sizes = {0xc4: 1, 0xc5: 2, 0xc6: 4, 0xd9: 1, 0xda: 2, 0xdb: 4}
    if t in sizes:
        w = sizes[t]; ln = int.from_bytes(b[i:i + w], "big"); i += w
        raw = b[i:i + ln]
        return (raw.decode() if t >= 0xd9 else raw.decode()), i + ln
    ints = {0xcc: ">B", 0xcd: ">H", 0xce: ">I", 0xcf: ">Q", 0xd0: ">b", 0xd1: ">h", 0xd2: ">i", 0xd3: ">q"}
    if t in ints:
        w = struct.calcsize(ints[t]); return struct.unpack(ints[t], b[i:i + w])[0], i + w
    if t in (0xdc, 0xdd):
        w = 2 if t == 0xdc else 4; return read_array(b, i + w, int.from_bytes(b[i:i + w], "big"))
    if t in (0xde, 0xdf):
        w = 2 if t == 0xde else 4; return read_map(b, i + w, int.from_bytes(b[i:i + w], "big"))
    raise ValueError("type %#x" % t)

def read_map(b, i, n):
    out = {}
    for _ in range(n):
        k, i = read(b, i); v, i = read(b, i); out[k] = v
    return out, i

def read_array(b, i, n):
    out = []
    for _ in range(n):
        v, i = read(b, i); out.append(v)
    return out, i

value, end = read(plain, 0)
assert end == len(plain), "trailing bytes"
print(json.dumps(value))
PY

lab_cluster_meshed 3 || fail "the cluster did not come up with every server online at the others"
lab_client c1 101
lab_client c2 102
lab_admin_up c1 1 || fail "the administrator at server 1 from c1"

# --- groups and assets ----------------------------------------------------------
call POST /asset/group/add '{"label":"Web"}' >/dev/null || fail "add Web"
web=$(group_id Web)
call POST /asset/group/add "{\"label\":\"Db\",\"parent\":{\"id\":\"$web\"}}" >/dev/null || fail "add Db"
db=$(group_id Db)
[ "$(sql 3 "SELECT level FROM asset_group WHERE id = '$db';")" = "0,$web" ] || fail "Db's path at server 3"
call POST /asset/add "{\"name\":\"portal\",\"app\":\"web\",\"port\":443,\"address\":\"https://portal.lab/login\",\"isMesh\":true,\"groupIDs\":[\"$web,$db\"]}" >/dev/null ||
  fail "add portal"
call POST /asset/add "{\"name\":\"pg\",\"app\":\"tcp\",\"port\":5432,\"address\":\"10.214.1.2\",\"groupIDs\":[\"$db\"]}" >/dev/null ||
  fail "add pg"
for n in 1 2 3; do
  [ "$(groups_of "$n" portal)" = "Db Web " ] || fail "portal's groups at server $n: $(groups_of "$n" portal)"
  [ "$(counts "$n")" = "2 2 3" ] || fail "node asset group_asset counts at server $n: $(counts "$n")"
done
out=$(call POST /asset/add "{\"name\":\"ghost\",\"app\":\"ssh\",\"port\":22,\"address\":\"10.0.0.9\",\"groupIDs\":[\"$web,00000000000000000000000000000000\"]}" 2>&1) &&
  fail "an unknown group id was accepted"
grep -q "group ids error" <<<"$out" || fail "unknown group said: $out"
for n in 1 2 3; do
  [ "$(counts "$n")" = "2 2 3" ] || fail "the refused add left rows at server $n: $(counts "$n")"
done
ok "memberships from a comma-joined list on every server; an unknown group id stores nothing anywhere"

# --- the key file through the tunnel ---------------------------------------------
portal=$(asset_id portal)
head=$(raw GET "/asset/keyFile?id=$portal" - "$LAB_DIR/c1/security.vkey" 2>&1) || fail "key file download: $head"
[ "${head%% *}" = 200 ] || fail "key file answer: $head"
headers=${head#* }
[ "$(json_get "d['content-type']" <<<"$headers")" = application/octet-stream ] || fail "content type: $headers"
[ "$(json_get "d['content-disposition']" <<<"$headers")" = "attachment;filename=security.vkey" ] ||
  fail "disposition: $headers"
[ "$(json_get "d['content-length']" <<<"$headers")" = "$(stat -c %s "$LAB_DIR/c1/security.vkey")" ] ||
  fail "length: $headers"
json_get "d['last-modified']" <<<"$headers" | grep -q ' GMT$' || fail "modification time: $headers"
file=$(python3 "$LAB_DIR/keyfile.py" "$LAB_DIR/c1/security.vkey" "$data_key_text") || fail "our reader cannot open the key file"
row=$(sql 2 "SELECT tunnel_address || ' ' || public_key FROM node WHERE tunnel_address = (SELECT tunnel_address FROM asset WHERE name = 'portal');")
[ "$(json_get "d['TunnelAddr']" <<<"$file")" = "${row% *}" ] || fail "key file address: $file"
[ "$(json_get "d['PrivateKey']" <<<"$file" | wg pubkey)" = "${row#* }" ] || fail "key file private key does not match"
[ "$(json_get "sorted(s['TunnelIP'] for s in d['Servers']['Infos'])" <<<"$file")" = \
  "['100.100.100.1', '100.100.100.2', '100.100.100.3']" ] || fail "key file servers: $(json_get "d['Servers']" <<<"$file")"
grep -qF "$(json_get "d['PrivateKey']" <<<"$file")" <<<"$(tables_of 1)" && fail "a private key is stored in plain"
ok "the key file opens with an independent reader: address, private key, the three online servers"

# --- the asset's peer is on every device; accounts ------------------------------
pub=${row#* }
for n in 1 2 3; do
  for _ in $(seq 40); do lab_exec "$n" wg show vy peers | grep -qxF "$pub" && break; sleep 0.25; done
  lab_exec "$n" wg show vy peers | grep -qxF "$pub" || fail "portal's peer never reached server $n"
done
pg=$(asset_id pg)
call POST /account/update "{\"assetId\":\"$pg\",\"account\":[{\"id\":0,\"username\":\"postgres\",\"password\":\"Pg-Secret-1\"}]}" >/dev/null ||
  fail "add postgres"
known=$(sql 3 "SELECT id FROM account WHERE username = 'postgres';")
sealed=$(sql 3 "SELECT password FROM account WHERE username = 'postgres';")
call POST /account/update "{\"assetId\":\"$pg\",\"account\":[{\"id\":$known,\"username\":\"pgadmin\",\"password\":\"$sealed\"},{\"id\":0,\"username\":\"reader\",\"password\":\"Reader-1\"}]}" >/dev/null ||
  fail "upsert of a known and a new account"
for n in 1 2 3; do
  got=$(sql "$n" "SELECT id || ' ' || username || ' ' || password FROM account WHERE id = $known;")
  [ "$got" = "$known pgadmin $sealed" ] || fail "the known account at server $n: $got"
  [ "$(sql "$n" "SELECT count(*) FROM account;")" = 2 ] || fail "accounts at server $n"
done
listing=$(call POST /asset '{"id":"0"}')
grep -q -e "Pg-Secret-1" -e "Reader-1" <<<"$listing" && fail "a listing carries a plain password"
[ "$(json_get "[a for a in d if a['name'] == 'pg'][0]['account'][0]['password']" <<<"$listing")" = "$sealed" ] ||
  fail "the unchanged password was sealed again"
ok "account upsert: known id renamed with its password kept, a new one added; listings only sealed"

# --- two accounts at one moment through two servers --------------------------------
call POST /user/add "{\"username\":\"ada\",\"password\":\"$(sm3 Ada-Pass-1)\",\"nickname\":\"Ada\"}" >/dev/null || fail "add ada"
ada=$(sql 1 "SELECT id FROM user WHERE username = 'ada';")
call POST /user/edit "{\"id\":\"$ada\",\"isAdmin\":true,\"nickname\":\"Ada\"}" >/dev/null || fail "promote ada"
lab_client_login c2 2 ada Ada-Pass-1 >/dev/null || fail "ada login at server 2"
lab_client_up c2 || fail "c2 tunnel up"
for round in 1 2 3; do
  call POST /account/update "{\"assetId\":\"$portal\",\"account\":[{\"id\":0,\"username\":\"s1-$round\",\"password\":\"p\"}]}" \
    >"$LAB_DIR/a1.out" 2>&1 &
  p1=$!
  lab_client_call c2 POST /account/update "{\"assetId\":\"$portal\",\"account\":[{\"id\":0,\"username\":\"s2-$round\",\"password\":\"p\"}]}" \
    >"$LAB_DIR/a2.out" 2>&1 &
  p2=$!
  wait "$p1" || fail "account through server 1: $(cat "$LAB_DIR/a1.out")"
  wait "$p2" || fail "account through server 2: $(cat "$LAB_DIR/a2.out")"
done
ids() { sql "$1" "SELECT username || '=' || id FROM account WHERE username LIKE 's_-%' ORDER BY username;" | tr '\n' ' '; }
[ "$(sql 1 "SELECT count(*) FROM account WHERE username LIKE 's_-%';")" = 6 ] || fail "six accounts expected: $(ids 1)"
for n in 2 3; do [ "$(ids "$n")" = "$(ids 1)" ] || fail "account ids at server $n: $(ids "$n") vs $(ids 1)"; done
ok "accounts added at one moment through two servers carry the same ids on all three"

# --- rules pin what they name; account 15 is not account 5 ----------------------------
for n in 1 2 3; do
  sql "$n" "INSERT INTO account (id, asset_id, username, password) VALUES (5, '$pg', 'five', '00'), (15, '$pg', 'fifteen', '00');
            INSERT INTO rule (asset_group_id, asset_id, account_id, enable) VALUES ('[\"$db\"]', '[\"$portal\"]', '[\"15\"]', 1);" ||
    fail "seeding at server $n"
done
out=$(call POST /asset/group/del "{\"id\":\"$db\"}" 2>&1) && fail "a group named by a rule went"
grep -q "该资产组正在被规则引用" <<<"$out" || fail "rule-named group said: $out"
out=$(call POST /asset/del "{\"id\":\"$portal\"}" 2>&1) && fail "an asset named by a rule went"
grep -q "该资产正在被规则引用" <<<"$out" || fail "rule-named asset said: $out"
out=$(call POST /account/del '{"id":"15"}' 2>&1) && fail "account 15 went although a rule names it"
grep -q "该账号正在被规则引用" <<<"$out" || fail "rule-named account said: $out"
call POST /account/del '{"id":"5"}' >/dev/null || fail "account 5 is held by the rule naming 15"
for n in 1 2 3; do [ -z "$(sql "$n" "SELECT id FROM account WHERE id = 5;")" ] || fail "account 5 at server $n"; done
for n in 1 2 3; do sql "$n" "DELETE FROM rule;" || fail "clearing rules at server $n"; done
ok "rules pin groups, assets and accounts; a rule naming account 15 does not hold account 5"

# --- bad input ----------------------------------------------------------------------
before=$(tables_of 1)
i=0
for body in '{"name":"b","app":"ssh","port":-1,"address":"10.0.0.1"}' \
            '{"name":"b","app":"ssh","port":99999999999,"address":"10.0.0.1"}' \
            '{"name":"b","app":"ssh","port":22,"address":"not an address"}' \
            '{"name":"b","app":"ssh","port":"twenty","address":"10.0.0.1"}' \
            '{"name":["b"],"app":"ssh","port":22,"address":"10.0.0.1"}' \
            '{"name":"b","app":"ssh","port":22,"address":"10.0.0.1","groupIDs":{"a":1}}' \
            '{"name":"b","app":"ssh","port":22,"address":"10.0.0.1","isMesh":[true]}' \
            '{"name":"b","app":"ssh","port":22,' \
            "{\"id\":\"$pg\",\"name\":\"pg\",\"app\":\"tcp\",\"port\":-5,\"isMesh\":false}" \
            "{\"assetId\":\"$pg\",\"account\":[{\"id\":\"x\",\"username\":\"u\",\"password\":\"p\"}]}" \
            "{\"assetId\":\"$pg\",\"account\":{\"id\":0}}"; do
  i=$((i + 1))
  printf %s "$body" >"$LAB_DIR/bad$i"
  path=/asset/add
  [ "$i" = 9 ] && path=/asset/edit
  [ "$i" -ge 10 ] && path=/account/update
  got=$(raw POST "$path" "$LAB_DIR/bad$i") || fail "no answer to bad input $i"
  case "$got" in
    "200 "*'"status": 0,'* | "200 "*'"status":0,'*) fail "bad input $i accepted: ${got:0:300}" ;;
    "200 "*'"status":'*) ;;
    *) fail "bad input $i: ${got:0:300}" ;;
  esac
done
[ "$(tables_of 1)" = "$before" ] || fail "bad input changed the tables"
call GET /asset/group >/dev/null || fail "server 1 stopped serving after bad input"
ok "negative and huge ports, a non-address, wrong JSON types, broken JSON: errors, nothing stored"

# --- delete an asset: memberships, node and peer go, accounts stay ---------------------
call POST /asset/del "{\"id\":\"$portal\"}" >/dev/null || fail "delete portal"
for n in 1 2 3; do
  [ -z "$(sql "$n" "SELECT aid FROM group_asset WHERE aid = '$portal';")" ] || fail "portal's memberships at server $n"
  [ -z "$(sql "$n" "SELECT 1 FROM node WHERE public_key = '$pub';")" ] || fail "portal's node row at server $n"
  [ "$(sql "$n" "SELECT count(*) FROM account WHERE asset_id = '$portal';")" = 6 ] || fail "portal's accounts at server $n"
  sleep 0.1
  lab_exec "$n" wg show vy peers | grep -qxF "$pub" && fail "portal's peer still on server $n"
done
sleep 4  # one reconciliation pass: the peer must not come back
for n in 1 2 3; do lab_exec "$n" wg show vy peers | grep -qxF "$pub" && fail "portal's peer came back on server $n"; done
ok "a deleted asset loses its memberships, node row and peer everywhere; its accounts stay"

# --- every server holds the same rows ---------------------------------------------------
ref=$(tables_of 1)
for n in 2 3; do
  diff <(echo "$ref") <(tables_of "$n") >"$LAB_DIR/diff$n" || fail "server $n differs from server 1: $(cat "$LAB_DIR/diff$n")"
done
ok "asset, asset_group, group_asset, account and node agree row for row on all three servers"
