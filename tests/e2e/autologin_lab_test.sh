#!/usr/bin/env bash
# Web asset auto-login end to end: the server drives the headless Chromium
# started beside it (scripts/start-browser.sh, inside server 1) through a
# web rule made with the console's routes; each user's own Chromium, driven
# by playwright-core in the user's namespace, opens the proxy server's
# /veyra-auto-login through the client tunnel and follows the landing page.
#
#                    bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────┬───────────┬───────────┬───────────┐
#   s1 .1      c1 .101     c2 .102     c3 .103     c4 .104
#   │          superman    ann         bob         eve (no grant)
#   └─ a1 ── <lab>-web 10.214.1.2:8080: the test login app (sets the cookie
#            "sid" = "<user>-token" and the local-storage entry "who")
#   s1 also runs the browser on 127.0.0.1:9222 of its own namespace.
#
# The asset has the accounts alice and bob; a rule grants the asset to ann
# and bob. Cases: ann ends logged in as alice (cookie and storage on the
# page she lands on); eve gets 400 "permit check error"; an unknown action
# gives 500 "unknown action: …"; a selector that finds nothing gives its
# error within the run's 15 s; ann and bob at once each end as their own
# account; bob looping 16 at once runs two and ann still logs in; with the
# browser down the connection error.
#
# usage: autologin_lab_test.sh VEYRA VEYRA_CLIENT
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
repo=$(readlink -f "$here/../..")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_need_playwright "$repo"
modules=$LAB_NODE_MODULES
asset_app="$repo/tests/unit/web_handlers/chromium/web_asset.py"

lab_test_init "$1" "$2"
fail() { lab_fail "$@"; }
ok() { lab_ok "$@"; }
DB=$LAB_DB
sql() { lab_exec 1 sqlite3 "$DB" "$1"; }
call() { lab_client_call c1 "$@"; }
json() { lab_json_get "$1"; }

ASSET_PID=""
BROWSER_PID=""
cleanup() {
  [ -n "$ASSET_PID" ] && kill "$ASSET_PID" 2>/dev/null
  [ -n "$BROWSER_PID" ] && kill "$BROWSER_PID" 2>/dev/null
  lab_teardown
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

ASSET_IP=$LAB_ASSET_NET.1.2
ASSET_PORT=8080
PROXY=http://100.100.100.1:51923

lab_cluster_up 1 || fail "server 1 did not come up"
# A lone server takes a moment to list itself online; logins wait for that.
LAB_WAIT=20 lab_wait_online 1 1 || fail "server 1 does not list itself online"
lab_asset 1 web
ip netns exec "$LAB_PREFIX-web" python3 "$asset_app" "$ASSET_PORT" "$ASSET_IP" >"$LAB_DIR/asset.out" 2>&1 &
ASSET_PID=$!
asset_up() { lab_exec 1 bash -c "exec 3<>/dev/tcp/$ASSET_IP/$ASSET_PORT" 2>/dev/null; }
for _ in $(seq 100); do asset_up && break; sleep 0.1; done
asset_up || fail "the login app does not answer at $ASSET_IP:$ASSET_PORT from server 1: $(cat "$LAB_DIR/asset.out")"

# The browser beside the server, as an operator starts it; its profile in
# the lab directory. The script execs Chromium, so the pid is the browser's.
mkdir -p "$LAB_DIR/browser"
lab_spawn 1 env VEYRA_BROWSER_DATA="$LAB_DIR/browser" bash "$repo/scripts/start-browser.sh" \
  </dev/null >"$LAB_DIR/browser.out" 2>&1
BROWSER_PID=$LAB_SPAWNED
devtools_up() { lab_exec 1 bash -c 'exec 3<>/dev/tcp/127.0.0.1/9222' 2>/dev/null; }
for _ in $(seq 150); do devtools_up && break; sleep 0.2; done
devtools_up || fail "the browser's DevTools port did not open: $(tail -5 "$LAB_DIR/browser.out")"

for c in 1 2 3 4; do lab_client "c$c" "10$c"; done
lab_admin_up c1 1 || fail "the administrator at server 1 from c1"
users=(ann:a0000000000000000000000000000001:100.100.60.2 bob:b0000000000000000000000000000002:100.100.60.3
  eve:e0000000000000000000000000000003:100.100.60.4)
for k in 0 1 2; do
  IFS=: read -r name id address <<<"${users[$k]}"
  lab_add_user 1 "$id" "$name" "${name^}-Pass-1" "$address/32" || fail "seeding $name"
  c=c$((k + 2))
  lab_client_login "$c" 1 "$name" "${name^}-Pass-1" >/dev/null || fail "$name login"
  lab_client_up "$c" >/dev/null || fail "$name tunnel up"
done

# --- the web rule, the asset, its accounts and the grant, through the routes ----------
# Sleep: the concurrent runs below overlap inside the browser.
good_rules='[{"action":"WaitVisibleByID","key":"#user"},
  {"action":"SetValueByID","key":"user","value":"{{username}}"},
  {"action":"SendKeysByQuery","key":"form #pass","value":"{{password}}"},
  {"action":"Sleep","key":"","value":"300"},
  {"action":"ClickByID","key":"go"}]'
call POST /webrule/add "{\"name\":\"lab-login\",\"loginUrl\":\"/login\",\"redirectUrl\":\"/\",\"rules\":$good_rules}" \
  >/dev/null || fail "adding the web rule"
web_rule=$(sql "SELECT id FROM web_rule WHERE name = 'lab-login';")
[ -n "$web_rule" ] || fail "the web rule is not stored"
call POST /asset/group/add '{"label":"web"}' >/dev/null || fail "the asset group"
group=$(sql "SELECT id FROM asset_group WHERE name = 'web';")
call POST /asset/add "{\"name\":\"web1\",\"app\":\"web\",\"port\":$ASSET_PORT,\"address\":\"$ASSET_IP\",
  \"groupIDs\":[\"$group\"],\"webRuleId\":$web_rule}" >/dev/null || fail "adding the asset"
asset=$(sql "SELECT id FROM asset WHERE name = 'web1';")
call POST /account/update "{\"assetId\":\"$asset\",\"account\":[{\"id\":0,\"username\":\"alice\",\"password\":\"pw-alice\"},
  {\"id\":0,\"username\":\"bob\",\"password\":\"pw-bob\"}]}" >/dev/null || fail "the asset's accounts"
alice=$(sql "SELECT id FROM account WHERE asset_id = '$asset' AND username = 'alice';")
bob=$(sql "SELECT id FROM account WHERE asset_id = '$asset' AND username = 'bob';")
[ -n "$alice" ] && [ -n "$bob" ] || fail "the accounts are not stored"
ann_id=$(cut -d: -f2 <<<"${users[0]}")
bob_id=$(cut -d: -f2 <<<"${users[1]}")
call POST /rule/add "{\"userId\":[\"$ann_id\",\"$bob_id\"],\"assetId\":[\"$asset\"],\"enable\":true}" \
  >/dev/null 2>"$LAB_DIR/rule.err" || fail "the grant: $(cat "$LAB_DIR/rule.err")"

# set_rules JSON MARKER: the web rule's steps changed through the route; waits
# until the stored text holds MARKER.
set_rules() {
  call POST /webrule/update "{\"id\":$web_rule,\"name\":\"lab-login\",\"loginUrl\":\"/login\",\"redirectUrl\":\"/\",
    \"rules\":$1}" >/dev/null || fail "changing the web rule to $1"
  for _ in $(seq 50); do
    sql "SELECT rules FROM web_rule WHERE id = $web_rule;" | grep -qF "$2" && return 0
    sleep 0.1
  done
  fail "the web rule does not hold $2"
}

# opens CLIENT ACCOUNT_ID...: the client's browser opens the auto-login
# address of each account in turn; one JSON line each (user_opens.js).
opens() {
  local c=$1 id urls=()
  shift
  for id in "$@"; do urls+=("$PROXY/veyra-auto-login?accountID=$id"); done
  lab_client_exec "$c" env NODE_PATH="$modules" CHROMIUM=/usr/bin/chromium HOME="$LAB_DIR" \
    node "$here/autologin/user_opens.js" "${urls[@]}"
}

# logged_in LINE USER: the line shows the landing page's redirect followed
# and the asset's session of USER on the page the browser ended on.
logged_in() {
  local got
  got=$(json "d['status'], d.get('url'), d.get('cookies', {}).get('sid'), d.get('storage', {}).get('who')" <<<"$1")
  [ "$got" = "200 $PROXY/ $2-token $2" ]
}

# --- a granted user ends logged in ------------------------------------------------------
line=$(opens c2 "$alice") || fail "ann's browser run"
logged_in "$line" alice || fail "ann opening alice's auto-login: $line"
ok "ann's browser ends on $PROXY/ with alice's cookie and storage entry ($(json "d['ms']" <<<"$line") ms)"

# --- a user without the grant --------------------------------------------------------------
line=$(opens c4 "$alice") || fail "eve's browser run"
[ "$(json "d['status'], d['body']" <<<"$line")" = "400 permit check error" ] || fail "eve got: $line"
ok "a user without the grant gets 400 \"permit check error\""

# --- two users at once, each with their own account ------------------------------------------
opens c2 "$alice" "$alice" >"$LAB_DIR/ann.out" &
ann_run=$!
opens c3 "$bob" "$bob" >"$LAB_DIR/bob.out" &
bob_run=$!
wait "$ann_run" || fail "ann's concurrent run"
wait "$bob_run" || fail "bob's concurrent run"
for pair in ann.out:alice bob.out:bob; do
  [ "$(wc -l <"$LAB_DIR/${pair%%:*}")" = 2 ] || fail "${pair%%:*}: $(cat "$LAB_DIR/${pair%%:*}")"
  while read -r line; do
    logged_in "$line" "${pair#*:}" || fail "concurrent auto-login for ${pair#*:}: $line"
  done <"$LAB_DIR/${pair%%:*}"
done
ok "ann and bob, twice at once, each end logged in as their own account"

# --- one user's loop does not lock the others out ---------------------------------------------
# Each run sleeps 8 s in the browser, so bob's 16 requests at once all meet
# his first two still running: two run, fourteen are refused as over his
# share; ann, opening hers meanwhile, gets a slot of her own.
set_rules '[{"action":"Sleep","key":"8000","value":""},{"action":"SetValueByID","key":"user","value":"{{username}}"},
  {"action":"SendKeysByQuery","key":"form #pass","value":"{{password}}"},{"action":"ClickByID","key":"go"}]' 8000
loop=()
for k in $(seq 16); do
  lab_client_exec c3 curl -s -o /dev/null -w '%{http_code}\n' --max-time 30 "$PROXY/veyra-auto-login?accountID=$bob" \
    >"$LAB_DIR/loop.$k" 2>&1 &
  loop+=($!)
done
sleep 1
line=$(opens c2 "$alice") || fail "ann's run beside bob's loop"
wait "${loop[@]}"
logged_in "$line" alice || fail "ann while bob loops: $line"
codes=$(cat "$LAB_DIR"/loop.* | sort | uniq -c | awk '{print $2 "x" $1}' | xargs)
[ "$codes" = "200x2 429x14" ] || fail "bob's loop of 16 got: $codes"
ok "bob's loop of 16 auto-logins runs 2 and gets 429 for 14; ann logs in beside it ($(json "d['ms']" <<<"$line") ms)"

# --- step errors -----------------------------------------------------------------------------
set_rules '[{"action":"WaitVisibleByID","key":"user"},{"action":"HoverByID","key":"user"}]' HoverByID
line=$(opens c2 "$alice") || fail "the unknown-action run"
[ "$(json "d['status'], d['body']" <<<"$line")" = "500 unknown action: HoverByID" ] || fail "unknown action: $line"
ok "an unknown action gives 500 \"unknown action: HoverByID\""

set_rules '[{"action":"WaitVisibleByID","key":"nope"}]' nope
line=$(opens c2 "$alice") || fail "the missing-selector run"
[ "$(json "d['status'], d['body']" <<<"$line")" = '500 selector "#nope" did not return any nodes' ] ||
  fail "missing selector: $line"
took=$(json "d['ms']" <<<"$line")
# The run's own limit is 15 s plus its 500 ms pause; the rest is the tunnel.
[ "$took" -le 17000 ] || fail "the missing selector's error came after $took ms"
ok "a selector that finds nothing gives its error after $took ms"

# --- the browser down ----------------------------------------------------------------------
set_rules "$good_rules" SendKeysByQuery
kill "$BROWSER_PID" 2>/dev/null
wait "$BROWSER_PID" 2>/dev/null
BROWSER_PID=""
for _ in $(seq 50); do devtools_up || break; sleep 0.1; done
line=$(opens c2 "$alice") || fail "the browser-down run"
got=$(json "d['status'], d['body']" <<<"$line")
[[ $got == "500 dial tcp localhost:9222: "* && ${got,,} == *refused* ]] || fail "with the browser down: $line"
ok "with the browser down: ${got#500 }"
