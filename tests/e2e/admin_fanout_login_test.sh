#!/usr/bin/env bash
# The login port keeps answering while administrator calls wait on a hung
# server: server 3's daemon is paused (SIGSTOP) while the cluster still
# counts it online, eight administrator calls at server 1 fan out toward
# it, and logins at server 1's login port are timed meanwhile. Prints the
# login p50/p99 and the calls' durations; fails only when a login goes
# unanswered.
#
#                    bridge br0 10.213.0.0/24 (lab namespace)
#     ┌──────────┬──────────┬──────────┬─────────┬─────────┐
#   s1 .1      s2 .2      s3 .3      c1 .101   c2 .102
#   c1: superman (administrator) at s1, tunnel up, sends the eight calls
#   c2: bob logs in at s1's login port again and again, timed
#   s3: daemon stopped with SIGSTOP during the measurement, resumed after
#
# usage: admin_fanout_login_test.sh VEYRA VEYRA_CLIENT
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_test_init "$1" "$2"

paused=""
resume_paused() { [ -n "$paused" ] && kill -CONT "$paused" 2>/dev/null; paused=""; }
# The paused daemon goes on before the lab tears down, whatever happens.
trap 'resume_paused; lab_teardown' EXIT
trap 'resume_paused; lab_teardown; exit 130' INT
trap 'resume_paused; lab_teardown; exit 143' TERM

fail() {
  resume_paused
  lab_fail "$@"
}

DB=$LAB_DB
ADMIN_CALLS=8
sm3() { lab_sm3 "$1"; }

# The daemon of server N: the binary without a subcommand (not "veyra ts").
daemon_of() {
  local p
  for p in $(lab_server_pids "$1"); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = /usr/bin/veyra ] || continue
    [ "$(tr '\0' ' ' <"/proc/$p/cmdline")" = "/usr/bin/veyra " ] && { echo "$p"; return 0; }
  done
  return 1
}

lab_cluster_meshed 3 || fail "the cluster did not come up with every server online at the others"
for n in 1 2 3; do
  lab_exec "$n" sqlite3 "$DB" "INSERT INTO user (id, username, password, nick_name, tunnel_address, is_admin, create_at, update_at)
    VALUES ('0000000000000000000000000000b0b0', 'bob', '$(sm3 Bob-Pass-1)', 'bob', '100.100.60.2/32', 0, datetime('now'), datetime('now'));" ||
    fail "seeding bob on server $n"
done
lab_client c1 101
lab_client c2 102
lab_admin_up c1 1 || fail "the administrator at server 1 from c1"

# Logins one after another until the stop file appears; one line per
# login: seconds taken and the HTTP status (0 when unanswered).
cat >"$LAB_DIR/logins.py" <<'PY'
import http.client, json, os, sys, time
host, stop, password = sys.argv[1], sys.argv[2], os.environ["BOB_DIGEST"]
body = json.dumps({"username": "bob", "password": password})
while not os.path.exists(stop):
    t0 = time.monotonic()
    status = 0
    try:
        c = http.client.HTTPConnection(host, 51920, timeout=10)
        c.request("POST", "/c/login", body, {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        status = r.status
        c.close()
    except Exception:
        pass
    print(f"{time.monotonic() - t0:.6f} {status}", flush=True)
PY
pct() {  # FILE PERCENT: the percentile of the first column, in ms
  sort -n "$1" | awk -v p="$2" '{ v[NR] = $1 } END { i = int((NR * p + 99) / 100); if (i < 1) i = 1; printf "%.1f", v[i] * 1000 }'
}
measure_logins() {  # OUT_FILE: runs until $LAB_DIR/stop exists
  rm -f "$LAB_DIR/stop"
  BOB_DIGEST=$(sm3 Bob-Pass-1) lab_client_exec c2 python3 "$LAB_DIR/logins.py" "$(lab_ip 1)" "$LAB_DIR/stop" >"$1" &
  login_pid=$!
}

# --- baseline: logins with nothing else going on ----------------------------
measure_logins "$LAB_DIR/quiet.txt"
sleep 3
touch "$LAB_DIR/stop"
wait "$login_pid"
[ -s "$LAB_DIR/quiet.txt" ] || fail "no login answered on a quiet server"
awk '$2 != 200 { bad++ } END { exit bad > 0 }' "$LAB_DIR/quiet.txt" || fail "logins failed on a quiet server"
echo "quiet: $(wc -l <"$LAB_DIR/quiet.txt") logins, p50 $(pct "$LAB_DIR/quiet.txt" 50) ms, p99 $(pct "$LAB_DIR/quiet.txt" 99) ms"

# --- server 3 hung, eight administrator calls fanning out toward it ----------
paused=$(daemon_of 3) || fail "no daemon on server 3"
# Within the heartbeat window (9 s) the others still count server 3 online
# and send it every replicated call, which then waits out its RPC deadline.
kill -STOP "$paused"
measure_logins "$LAB_DIR/busy.txt"
call_pids=()
for i in $(seq "$ADMIN_CALLS"); do
  (
    t0=$(date +%s%N)
    lab_client_call c1 POST /conf/knockSecurityCode "{\"code\":\"rs${i}00\"}" >/dev/null 2>&1
    rc=$?
    echo "$(( ($(date +%s%N) - t0) / 1000000 )) $rc" >"$LAB_DIR/call$i.txt"
  ) &
  call_pids+=($!)
done
for p in "${call_pids[@]}"; do wait "$p"; done
touch "$LAB_DIR/stop"
wait "$login_pid"
resume_paused

calls=$(for i in $(seq "$ADMIN_CALLS"); do cut -d' ' -f1 "$LAB_DIR/call$i.txt"; done | sort -n | tr '\n' ' ')
failed=$(for i in $(seq "$ADMIN_CALLS"); do cut -d' ' -f2 "$LAB_DIR/call$i.txt"; done | grep -vc '^0$')
echo "administrator calls (ms, sorted): $calls($failed of $ADMIN_CALLS reported an error)"
total=$(wc -l <"$LAB_DIR/busy.txt")
[ "$total" -gt 0 ] || fail "no login finished while the administrator calls waited"
unanswered=$(awk '$2 != 200' "$LAB_DIR/busy.txt" | wc -l)
echo "login at server 1 while $ADMIN_CALLS administrator calls wait on paused server 3:" \
  "$total logins, p50 $(pct "$LAB_DIR/busy.txt" 50) ms, p99 $(pct "$LAB_DIR/busy.txt" 99) ms," \
  "max $(pct "$LAB_DIR/busy.txt" 100) ms (target p99 < 100 ms)"
[ "$unanswered" = 0 ] || fail "$unanswered of $total logins unanswered or refused"
echo "ok: every login answered while administrator calls waited on a hung server"
