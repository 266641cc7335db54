#!/usr/bin/env bash
# The administrator console in a real browser: Debian's Chromium, driven by
# playwright-core, runs in the first administrator's client namespace and
# uses every page through the tunnel; the rows the pages wrote are then
# read from the servers' databases. A user who is no administrator gets
# the plain "Forbidden" instead of a page.
#
#                    bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────┬──────────┬──────────┬─────────┬─────────┐
#   s1 .1      s2 .2      s3 .3      c1 .101   c2 .102
#   c1: superman (administrator) at s1, tunnel up; Chromium runs here
#   c2: bob (no administrator) at s1, tunnel up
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

lab_cluster_meshed 3 || fail "the cluster did not come up with every server online at the others"
lab_client c1 101
lab_client c2 102
lab_admin_up c1 1 || fail "the administrator at server 1 from c1"
lab_add_user 3 b0b00000000000000000000000000001 bob Bob-Pass-1 100.100.60.2/32 || fail "seeding bob"
lab_client_login c2 1 bob Bob-Pass-1 >/dev/null || fail "bob login at server 1"
lab_client_up c2 || fail "c2 tunnel up"
lab_client_exec c2 ping -c 1 -w 10 100.100.100.1 >/dev/null || fail "c2 cannot ping 100.100.100.1"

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
row=$(sql 1 "SELECT u.nick_name || ' ' || u.password || ' ' || g.name FROM user u
  JOIN group_user m ON m.uid = u.id JOIN user_group g ON g.id = m.gid WHERE u.username = 'alice';")
[ "$row" = "Alice $(lab_sm3 'Alice!Pw1!') Ops" ] || fail "alice is stored as '$row'"
for n in 2 3; do
  [ "$(sql "$n" "SELECT password FROM user WHERE username = 'alice';")" = "$(lab_sm3 'Alice!Pw1!')" ] ||
    fail "server $n does not hold alice's digest"
done
ok "the user added in the page is stored with the SM3 digest of the typed password, in the group chosen"

row=$(sql 1 "SELECT name || ' ' || app || ' ' || port || ' ' || address FROM asset WHERE name = 'web1';")
[ "$row" = "web1 ssh 22 10.214.1.2" ] || fail "the asset is stored as '$row'"
[ "$(sql 1 "SELECT group_concat(username, ',') FROM (SELECT a.username FROM account a JOIN asset s ON s.id = a.asset_id
  WHERE s.name = 'web1' ORDER BY a.username);")" = "admin,root" ] || fail "the asset's accounts"
ok "the asset and its two accounts are stored"

[ "$(sql 3 "SELECT count(*) FROM rule WHERE enable = 1;")" = 1 ] || fail "server 3 does not hold the enabled rule"
[ "$(sql 1 "SELECT name FROM connector;")" = "edge1" ] || fail "the connector is not stored"
mode_now=$(lab_client_call c1 GET /rule/list | lab_json_get "d['mode']")
[ "$mode_now" = gateway ] || fail "the mode is '$mode_now' after the change in the page"
ok "the rule, the mode and the connector changed in the pages are in place"
