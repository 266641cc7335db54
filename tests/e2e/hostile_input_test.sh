#!/usr/bin/env bash
# Hostile input against a three-server cluster in the lab. Each case of the
# table sends its traffic (to server 1 unless said otherwise), then every
# server must still run and answer a login, an RPC HelloHandle and a knock;
# at the end the three configuration logs must agree. A case that takes a
# server down is reported, the server restarted, and the table goes on.
#
#                    bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────┬──────────┬──────────┬─────────┬─────────┬─────────┐
#   s1 .1      s2 .2      s3 .3      c1 .101   c2 .102   c3 .103   c4 .104
#   c1: superman (administrator) at s1, tunnel up: administrator routes
#   c2: bob (user) at s1, tunnel up: his own update, the half-open flood
#   c3: carol, the probe's logins and knocks (no tunnel)
#   c4: no account: anonymous requests and datagram floods
#   RPC traffic comes from the driver run inside s2 (a registry member).
#
# For each case: its name, what was sent, server 1's daemon RSS, ts RSS and
# log bytes before -> after (and during, for floods), ok or FAIL.
#
# usage: hostile_input_test.sh VEYRA VEYRA_CLIENT HOSTILE_DRIVER
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_test_init "$1" "$2"
DRIVER=$(readlink -f "$3")

DB=/var/lib/Veyra/db/veyra.db
UAPI_SOCKET=/var/run/wireguard/vy.sock
CAROL_ADDRESS=100.100.60.3/32
FORM=application/x-www-form-urlencoded
JSON=application/json
T0=$(date +%s)

die() {
  echo "FAIL: $*"
  for n in 1 2 3; do echo "--- server $n log"; lab_server_log "$n" | tail -25; done
  exit 1
}

# --- the cluster and its accounts ---------------------------------------------

# A client's tunnel to server 1, made afresh (a few tries: a restarted
# server learns the cluster's peers again over a heartbeat or two).
provision() {
  local name=$1 user=$2 password=$3
  for _ in 1 2 3; do
    lab_client_down "$name" >/dev/null 2>&1
    if lab_client_login "$name" 1 "$user" "$password" >/dev/null && lab_client_up "$name" >/dev/null &&
      lab_client_exec "$name" ping -c 1 -w 5 100.100.100.1 >/dev/null; then
      return 0
    fi
    sleep 2
  done
  return 1
}

# --- measurements -------------------------------------------------------------

# The pid of server N's daemon (ROLE daemon) or of its `ts` process.
server_pid() {
  local n=$1 role=$2 p arg1
  for p in $(lab_server_pids "$n"); do
    case "$(readlink "/proc/$p/exe" 2>/dev/null)" in
      "$LAB_BIN" | /usr/bin/veyra) ;;
      *) continue ;;
    esac
    arg1=$(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | sed -n 2p)
    if [ "$role" = ts ] && [ "$arg1" = ts ]; then echo "$p"; return; fi
    if [ "$role" = daemon ] && [ "$arg1" != ts ]; then echo "$p"; return; fi
  done
}
rss_mb() {
  local p
  p=$(server_pid 1 "$1")
  [ -n "$p" ] && awk '/^VmRSS/ { printf "%.0f", $2 / 1024; f = 1 } END { if (!f) print "-" }' "/proc/$p/status" 2>/dev/null ||
    echo "-"
}
log_kb() { du -sk "$LAB_DIR/s1/var-log.up" 2>/dev/null | cut -f1; }
# "daemon ts log" of server 1.
measure() { echo "$(rss_mb daemon) $(rss_mb ts) $(log_kb)"; }

# --- one case -------------------------------------------------------------------

declare -a SUMMARY=()
CASE="" PROBLEMS="" BEFORE="" DURING="" KNOCK_PORT=40000

case_begin() {
  CASE=$1 PROBLEMS="" DURING=""
  echo
  echo "== $1: $2"
  BEFORE=$(measure)
}
problem() {
  PROBLEMS+="${PROBLEMS:+; }$*"
  echo "   ! $*"
}
# Prints the driver's report indented; its lines naming no answer, a
# dropped connection or a server error become problems of the case. Feed
# it by redirection, not a pipe, so that the problems stay in this shell.
report() {
  local line
  while IFS= read -r line; do
    echo "   $line"
    case "$line" in
      *"no reply"* | *"no answer"* | *"no connection"* | *"HTTP 5"*) problem "$line" ;;
    esac
  done
}

# Every server runs and answers a login, an RPC HelloHandle and a knock
# (with the code of the installation: the knock server reads it at start).
probe() {
  local n out port up=()
  for n in 1 2 3; do
    if lab_daemon_running "$n"; then up+=("$n"); else problem "server $n: daemon ended"; fi
  done
  for n in "${up[@]}"; do
    out=$(LAB_LOGIN_TIMEOUT=5 lab_client_login c3 "$n" carol Carol-Pass-1 2>&1) ||
      problem "server $n: login: $(tail -1 <<<"$out")"
  done
  for n in "${up[@]}"; do
    out=$(lab_exec 2 "$DRIVER" rpc-hello "$(lab_ip "$n")" 2>&1) || problem "server $n: $(paste -sd ' ' <<<"$out")"
  done
  for n in "${up[@]}"; do
    port=$((KNOCK_PORT++))
    VEYRA_KNOCK_CODE=$KNOCK_CODE lab_client_exec c3 "$DRIVER" knock "$(lab_ip "$n")" "$port" >/dev/null
    out=""
    for _ in $(seq 20); do
      lab_exec "$n" ipset -q test temp_guest "$(lab_ip 103),tcp:$port" && { out=1; break; }
      sleep 0.1
    done
    [ -n "$out" ] || problem "server $n: a knock opened nothing"
  done
}

# After a failed case the next starts from a clean cluster: all three
# servers restarted (a server still busy with a costly request, or one
# that came back alone beside peers holding stale state, would fail the
# next case for the wrong reason), carol's nickname and the knock code as
# they were, the tunnels of c1 and c2 made afresh.
recover() {
  local n
  restore_knock_code
  echo "   (restarting the servers)"
  for n in 1 2 3; do lab_stop "$n"; done
  for n in 1 2 3; do
    lab_exec "$n" sqlite3 "$DB" "UPDATE user SET nick_name = 'carol' WHERE username = 'carol';"
    lab_exec "$n" service veyra start >/dev/null 2>&1
  done
  for n in 1 2 3; do
    for _ in $(seq 40); do
      LAB_LOGIN_TIMEOUT=2 lab_client_login c3 "$n" carol Carol-Pass-1 >/dev/null 2>&1 && break
      sleep 0.5
    done
  done
  provision c1 superman "$LAB_ADMIN_PASSWORD" || echo "   (c1 tunnel not back)"
  provision c2 bob Bob-Pass-1 || echo "   (c2 tunnel not back)"
}

# The stored knock code back to the installation's, through the
# administrator route, when a case changed it.
restore_knock_code() {
  [ "$(lab_knock_code 1)" = "$KNOCK_CODE" ] && return 0
  lab_client_call c1 POST /conf/knockSecurityCode "{\"code\":\"$KNOCK_CODE\"}" >/dev/null ||
    problem "the knock code could not be set back"
}

case_end() {
  probe
  local after
  after=$(measure)
  # shellcheck disable=SC2086
  set -- $BEFORE $after ${DURING:-}
  if [ -n "$DURING" ]; then
    echo "   server 1: daemon RSS $1 -> $7 -> $4 MB, ts RSS $2 -> $8 -> $5 MB, logs $3 -> $9 -> $6 KB (before -> during -> after)"
  else
    echo "   server 1: daemon RSS $1 -> $4 MB, ts RSS $2 -> $5 MB, logs $3 -> $6 KB"
  fi
  if [ -z "$PROBLEMS" ]; then
    echo "ok: $CASE"
    SUMMARY+=("ok    $CASE")
  else
    echo "FAIL: $CASE"
    SUMMARY+=("FAIL  $CASE: $(cut -c1-400 <<<"$PROBLEMS")")
    recover
  fi
}

# --- senders -------------------------------------------------------------------

# http FROM HOST PORT PATH TYPE BODY: one POST from a client namespace.
http() {
  local from=$1 host=$2 port=$3 path=$4 type=$5 body=$6
  echo "   POST $path ($type) $(printf %q "$body" | cut -c1-100)"
  report < <(printf %s "$body" | lab_client_exec "$from" "$DRIVER" http "$host" "$port" POST "$path" "$type" 2>&1)
}
login_post() { http c4 "$(lab_ip 1)" 51920 /c/login "$@"; }
own_post() { http c2 100.100.100.1 51922 "$@"; }
admin_post() { http c1 100.100.100.1 51922 "$@"; }

# flood_start WHERE ARGS...: the driver in the background inside server N
# ("sN") or a client's namespace, as the direct child of this shell so that
# its pid is the driver's. `flood_held` waits for its "holding" line and
# records server 1's figures under load, `flood_end` waits for it.
FLOOD_PID="" FLOOD_OUT=""
flood_start() {
  local where=$1
  shift
  FLOOD_OUT="$LAB_DIR/flood.out"
  : >"$FLOOD_OUT"
  case "$where" in
    s*)
      lab_spawn "${where#s}" "$DRIVER" "$@" >"$FLOOD_OUT" 2>&1
      FLOOD_PID=$LAB_SPAWNED
      ;;
    *)
      ip netns exec "$LAB_PREFIX-$where" "$DRIVER" "$@" >"$FLOOD_OUT" 2>&1 &
      FLOOD_PID=$!
      ;;
  esac
}
# A flood still running when the script ends is ended with the lab.
flood_stop() {
  [ -n "$FLOOD_PID" ] && kill -TERM "$FLOOD_PID" 2>/dev/null
  FLOOD_PID=""
}
trap 'flood_stop; lab_teardown' EXIT
trap 'flood_stop; lab_teardown; exit 130' INT
trap 'flood_stop; lab_teardown; exit 143' TERM
flood_held() {
  for _ in $(seq 150); do
    grep -q holding "$FLOOD_OUT" && break
    kill -0 "$FLOOD_PID" 2>/dev/null || break
    sleep 0.1
  done
  sleep "${1:-1}"
  DURING=$(measure)
}
flood_end() {
  wait "$FLOOD_PID"
  FLOOD_PID=""
  report <"$FLOOD_OUT"
}

# --- the lab -----------------------------------------------------------------------

lab_cluster_up 3 || die "cluster did not come up"
for n in 1 2 3; do
  others=$(for i in 1 2 3; do [ "$i" = "$n" ] || printf '%s ' "$i"; done)
  # shellcheck disable=SC2086
  LAB_WAIT=15 lab_wait_online "$n" $others || die "server $n does not list ${others}online"
done
lab_add_user 3 0000000000000000000000000000b0b0 bob Bob-Pass-1 100.100.60.2/32 || die "seeding bob"
lab_add_user 3 0000000000000000000000000000ca01 carol Carol-Pass-1 "$CAROL_ADDRESS" || die "seeding carol"
for c in 1 2 3 4; do lab_client "c$c" $((100 + c)); done
provision c1 superman "$LAB_ADMIN_PASSWORD" || die "c1 tunnel to server 1"
provision c2 bob Bob-Pass-1 || die "c2 tunnel to server 1"
KNOCK_CODE=$(lab_knock_code 1)
[ -n "$KNOCK_CODE" ] || die "server 1 reports no knock code"
echo "lab up after $(($(date +%s) - T0)) s"

case_begin baseline "nothing sent: the probe itself"
case_end

# --- text that is not UTF-8 -----------------------------------------------------------

case_begin login-form "POST /c/login, form and query, FF FE in each field"
login_post "$FORM" 'username=%FF%FE&password=x'
login_post "$FORM" 'username=carol&password=%FF%FE'
http c4 "$(lab_ip 1)" 51920 '/c/login?username=%FF%FEabc&password=%FF' "$FORM" ''
case_end

case_begin login-json "POST /c/login, JSON with raw FF FE and lone surrogate escapes in each field"
login_post "$JSON" $'{"username":"\xff\xfe","password":"x"}'
login_post "$JSON" $'{"username":"carol","password":"\xff\xfe"}'
login_post "$JSON" '{"username":"\udcff","password":"x"}'
login_post "$JSON" '{"username":"carol","password":"\ud800"}'
login_post "$JSON" '{"username":"\udcff\ud800abc","password":"\udcff"}'
case_end

case_begin update-form "POST /c/update by bob, form: nickname=%FF%FEabc, password=%FF%FE"
own_post /c/update "$FORM" 'nickname=%FF%FEabc'
own_post /c/update "$FORM" 'nickName=%FF%FEabc'
own_post /c/update "$FORM" 'password=%FF%FE'
case_end

case_begin update-json "POST /c/update by bob, JSON: raw FF FE and \\udcff in nickName and password"
own_post /c/update "$JSON" $'{"nickName":"\xff\xfeabc"}'
own_post /c/update "$JSON" '{"nickName":"\udcffabc"}'
own_post /c/update "$JSON" $'{"password":"\xff\xfe"}'
case_end

case_begin admin-server-update "POST /conf/server/update, FF FE in clusterIP and advertiseAddress"
admin_post /conf/server/update "$FORM" 'clusterIP=%FF%FE&weight=1'
admin_post /conf/server/update "$FORM" 'clusterIP=10.213.0.3&weight=7&advertiseAddress=%FF%FE'
admin_post /conf/server/update "$JSON" $'{"clusterIP":"\xff\xfe","weight":1}'
admin_post /conf/server/update "$JSON" $'{"clusterIP":"10.213.0.3","weight":7,"advertiseAddress":"\xff\xfe"}'
admin_post /conf/server/update "$JSON" '{"clusterIP":"10.213.0.3","weight":7,"advertiseAddress":"\udcff"}'
case_end

case_begin admin-knock-code "POST /conf/knockSecurityCode, code FF FE (form, raw JSON, \\udcff)"
admin_post /conf/knockSecurityCode "$FORM" 'code=%FF%FE'
admin_post /conf/knockSecurityCode "$JSON" $'{"code":"\xff\xfe"}'
admin_post /conf/knockSecurityCode "$JSON" '{"code":"\udcff"}'
stored=$(lab_knock_code 1)
[ "$stored" = "$KNOCK_CODE" ] || echo "   stored knock code now: $(printf %s "$stored" | od -An -tx1 | tr -s ' ')"
restore_knock_code
case_end

case_begin admin-change-mode "POST /rule/changeMode, mode FF FE (form, raw JSON, \\udcff)"
admin_post /rule/changeMode "$FORM" 'mode=%FF%FE'
admin_post /rule/changeMode "$JSON" $'{"mode":"\xff\xfe"}'
admin_post /rule/changeMode "$JSON" '{"mode":"\udcff"}'
case_end

case_begin rpc-arguments "from server 2 to all three: SyncExec UserUpdateInfo (carol, nickname FF FE abc), RuleChangeMode FF FE, methods and services named FF FE"
report < <(lab_exec 2 "$DRIVER" rpc-args "$CAROL_ADDRESS" "$(lab_ip 1)" "$(lab_ip 2)" "$(lab_ip 3)" 2>&1)
case_end

case_begin heartbeat-fields "sealed heartbeats (the lab's code) from server 2 with FF FE in every text, peer and registry entry"
report < <(VEYRA_SERVER_CODE=$LAB_SCODE lab_exec 2 "$DRIVER" heartbeat "$(lab_ip 1)" 2>&1)
sleep 4  # one heartbeat round of server 1 carries what it took in
case_end

case_begin config-socket-lines "requests to server 1's ts configuration socket with FF FE in operation, keys and values; a 1 MiB line"
report < <(lab_exec 1 "$DRIVER" uapi-lines "$UAPI_SOCKET" 2>&1)
lab_exec 1 wg show vy >/dev/null 2>&1 || problem "wg show vy fails after the requests"
case_end

# --- JSON that costs ------------------------------------------------------------------

case_begin deep-json "POST /c/login without a login, JSON nested 60,000 levels (120 KB)"
report < <("$DRIVER" gen-deep 60000 | lab_client_exec c4 "$DRIVER" http "$(lab_ip 1)" 51920 POST /c/login "$JSON" 2>&1)
case_end

case_begin wide-json "POST /c/login without a login, JSON object of 90,000 keys (under 1 MB)"
report < <("$DRIVER" gen-wide 90000 | lab_client_exec c4 "$DRIVER" http "$(lab_ip 1)" 51920 POST /c/login "$JSON" 2>&1)
case_end

# --- floods ---------------------------------------------------------------------------

case_begin flood-half-open "bob's address holds 1,100 half-open connections to 51920 and to 51922 for 10 s; carol logs in and the administrator is answered meanwhile"
flood_start c2 half-open 10 1100 "$(lab_ip 1):51920" 100.100.100.1:51922
flood_held 1
out=$(LAB_LOGIN_TIMEOUT=5 lab_client_login c3 1 carol Carol-Pass-1 2>&1) || problem "login during the flood: $(tail -1 <<<"$out")"
report < <(lab_client_exec c1 "$DRIVER" http 100.100.100.1 51922 GET / text/plain </dev/null 2>&1 |
  sed 's/^/administrator GET \/ during the flood: /')
flood_end
case_end

case_begin flood-rpc-big-body "server 2 sends eight RPC headers announcing 64 MiB bodies and holds them 6 s"
flood_start s2 rpc-big-body 6 8 "$(lab_ip 1)"
flood_held 2
report < <(lab_exec 3 "$DRIVER" rpc-hello "$(lab_ip 1)" 2>&1 | sed 's/^/from server 3 during the flood: /')
flood_end
case_end

case_begin flood-rpc-pipeline "server 2 pipelines 150,000 HelloHandle requests on one connection and never reads a reply (held 6 s)"
flood_start s2 rpc-pipeline 6 150000 "$(lab_ip 1)"
flood_held 2
report < <(lab_exec 3 "$DRIVER" rpc-hello "$(lab_ip 1)" 2>&1 | sed 's/^/from server 3 during the flood: /')
flood_end
case_end

case_begin flood-heartbeat "random datagrams to server 1's heartbeat port 51921/udp for 3 s"
flood_start c4 udp-random 3 "$(lab_ip 1)" 51921
flood_held 2
flood_end
case_end

case_begin flood-knock "random datagrams to server 1's knock port 51919/udp for 3 s"
flood_start c4 udp-random 3 "$(lab_ip 1)" 51919
flood_held 2
flood_end
case_end

case_begin flood-config-socket "eight idle or slow-feeding clients of server 1's ts configuration socket for 12 s; carol logs in meanwhile"
flood_start s1 uapi-hold 12 8 "$UAPI_SOCKET"
flood_held 3
for when in first second; do
  out=$(LAB_LOGIN_TIMEOUT=5 lab_client_login c3 1 carol Carol-Pass-1 2>&1) ||
    problem "$when login during the hold: $(tail -1 <<<"$out")"
  sleep 3
done
flood_end
case_end

# --- the logs agree --------------------------------------------------------------------

echo
echo "== config-logs: the three configuration logs agree (rows and counter)"
CASE=config-logs PROBLEMS=""
agreed=""
for _ in $(seq 40); do
  digests=""
  for n in 1 2 3; do
    digests+="$(lab_exec "$n" sqlite3 "$DB" "SELECT id, method, hex(arg) FROM config_log ORDER BY id;" 2>&1 | md5sum | cut -c1-12) "
  done
  [ "$(tr ' ' '\n' <<<"$digests" | sed '/^$/d' | sort -u | wc -l)" = 1 ] && { agreed=1; break; }
  sleep 0.5
done
for n in 1 2 3; do
  echo "   server $n: $(lab_exec "$n" sqlite3 "$DB" "SELECT count(*) || ' rows, last id ' || ifnull(max(id), 0) FROM config_log;" 2>&1)"
done
[ -n "$agreed" ] || problem "rows differ between servers (digests $digests)"
status=$(lab_client_call c1 GET /cluster/status 2>&1)
counters=$(/usr/bin/python3 -c "import json,sys; print(' '.join(str(s.get('configLogNum')) for s in json.load(sys.stdin) if s['clusterId'] in (1, 2, 3)))" <<<"$status" 2>/dev/null)
if [ -z "$counters" ]; then
  problem "cluster status unreadable: $(head -c 200 <<<"$status")"
else
  echo "   configLogNum of servers 1 2 3: $counters"
  last=$(lab_exec 1 sqlite3 "$DB" "SELECT ifnull(max(id), 0) FROM config_log;")
  [ "$counters" = "$last $last $last" ] || problem "counters $counters, last row $last"
fi
if [ -z "$PROBLEMS" ]; then echo "ok: config-logs"; SUMMARY+=("ok    config-logs"); else echo "FAIL: config-logs"; SUMMARY+=("FAIL  config-logs: $PROBLEMS"); fi

echo
echo "== summary ($(($(date +%s) - T0)) s)"
printf '%s\n' "${SUMMARY[@]}"
if printf '%s\n' "${SUMMARY[@]}" | grep -q '^FAIL'; then
  for n in 1 2 3; do echo "--- server $n log"; lab_server_log "$n" | tail -15; done
  exit 1
fi
echo "ok: hostile input"
