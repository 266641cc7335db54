#!/usr/bin/env bash
# The daemon (the bare `veyra` command) as a process, in a one-server lab
# (tests/lab/lab.sh). Installed with the real binary, its service stopped,
# then started directly three times on the same server:
#
#          bridge br0 10.213.0.254/24 (lab namespace)
#                 │
#   s1 10.213.0.1 (registry: s1 and s2 at 10.213.0.2, which does not exist)
#     ├─ perl holding UDP 51919                               (round 1)
#     ├─ iptables OUTPUT: DROP udp to 10.213.0.2:51921         (rounds 2, 3)
#     └─ veyra ── veyra ts (TUN vy, /var/run/veyra_user.pid)
#
# 1. The knock port is taken: exit status 1 at once, the "[错误]" line with
#    "SPA服务启动失败: " in the log, and the firewall base left for the
#    restart.
# 2. Every heartbeat fails (the kernel refuses the send to s2): the first
#    five errors are all logged, later ones only as the 0.1/s bucket
#    refills. Prints the resident memory of the daemon and its ts child.
# 3. SIGTERM while a reconciliation run waits on a stopped ts: the daemon
#    keeps its tunnel until the run has finished, then exits 0 with the
#    interface, the pid file, the chains and the sets gone.
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_test_init "$1"
command -v perl >/dev/null || { echo "SKIP: no perl to hold the knock port"; exit 77; }

ns="$LAB_PREFIX-s1"
pidfile=/var/run/veyra_user.pid
holder=""
log_mark=0

fail() {
  echo "FAIL: $*"
  echo "--- server log since the last start"; round_log | tail -40
  echo "--- daemon output"; grep -v "^Received data" "$LAB_DIR/s1/daemon.out" 2>/dev/null | tail -20
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  exit 1
}

# The server's log lines written since the last start_daemon.
round_log() { lab_server_log 1 | tail -n "+$((log_mark + 1))"; }

start_daemon() {
  log_mark=$(lab_server_log 1 | wc -l)
  lab_start 1
}

ts_pid() { lab_exec 1 cat "$pidfile" 2>/dev/null; }

# A process that has ended but not been collected counts as gone.
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
sleep_until_ms() {
  local left=$(( $1 - $(now_ms) ))
  [ "$left" -gt 0 ] && sleep "$((left / 1000)).$(printf '%03d' $((left % 1000)))"
  return 0
}

wait_gone() {
  for _ in $(seq 50); do alive "$1" || return 0; sleep 0.1; done
  return 1
}

lab_server 1 || fail "server 1 namespace"
lab_install 1 2 || fail "install: $(cat "$LAB_DIR/s1/install.out")"
# Through the init script, so that from here on this test starts the daemon.
lab_exec 1 service veyra stop >/dev/null || fail "the installed service did not stop"

# --- 1. knock port in use --------------------------------------------------
# shellcheck disable=SC2016 # perl's own variables
lab_spawn 1 perl -MSocket -e '
  socket(my $s, PF_INET, SOCK_DGRAM, 0) or die "socket: $!";
  bind($s, sockaddr_in(51919, INADDR_ANY)) or die "bind: $!";
  $| = 1; print "bound\n"; sleep' >"$LAB_DIR/holder.out" 2>&1
holder=$LAB_SPAWNED
for _ in $(seq 50); do grep -q bound "$LAB_DIR/holder.out" && break; sleep 0.1; done
grep -q bound "$LAB_DIR/holder.out" || fail "could not take UDP 51919: $(cat "$LAB_DIR/holder.out")"

start_daemon
lab_wait_exit 1 20 || fail "daemon still runs with its knock port taken"
[ "$LAB_EXIT_STATUS" = 1 ] || fail "exit status $LAB_EXIT_STATUS with the knock port taken, want 1"
round_log | grep -qE '^\[管理\].* \[错误\] SPA服务启动失败: .*51919' ||
  fail "no '[错误] SPA服务启动失败: ' line naming the port"
lab_exec 1 iptables -S VEYRA-INPUT >/dev/null 2>&1 || fail "VEYRA-INPUT removed after a fatal listener error"
kill "$holder"; wait "$holder" 2>/dev/null; holder=""
# Its ts child follows the daemon out; the next start must not race it.
old_ts=$(ts_pid)
[ -z "$old_ts" ] || wait_gone "$old_ts" || fail "ts $old_ts outlived its daemon"
echo "ok: knock port in use ends the daemon with status 1, firewall base kept"

# --- 2. failing heartbeat, limited error lines -----------------------------
# Dropped in OUTPUT, a datagram fails its send() with EPERM: a heartbeat
# error every run, counted exactly by the rule.
lab_exec 1 iptables -I OUTPUT -d "$(lab_ip 2)" -p udp --dport 51921 -j DROP || fail "drop rule"
drops() { lab_exec 1 iptables -L OUTPUT -n -v -x | awk '$3 == "DROP" && /dpt:51921/ { print $1; exit }'; }
job_errors() { round_log | grep -cE '^\[管理\].* \[错误\](心跳|安全网络检测|配置同步) ' || true; }
# wait_drops COUNT SECONDS: until the rule has dropped COUNT heartbeats.
wait_drops() {
  for _ in $(seq $(( $2 * 5 ))); do
    [ "$(drops)" -ge "$1" ] 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
heartbeat_errors() { round_log | grep -cE '^\[管理\].* \[错误\]心跳 ' || true; }

start_daemon
started=$(now_ms)
daemon=$(lab_daemon_pid 1) || fail "no daemon process"
wait_drops 5 20 || fail "fewer than five heartbeats in 20 s (dropped: $(drops))"
sleep 0.5
[ "$(heartbeat_errors)" -ge 5 ] || fail "the first five heartbeat failures not all logged: $(heartbeat_errors) lines"

sleep_until_ms $((started + 20000))
rss() { awk '/^VmRSS:/ { print $2 " kB" }' "/proc/$1/status" 2>/dev/null; }
echo "measure: after 20 s, daemon RSS $(rss "$daemon"), veyra ts RSS $(rss "$(ts_pid)")"

# Runs come every 3 s from the scheduler's start; the bucket, full (5) at
# the daemon's start, gains a token per 10 s: runs 1-6 are logged, run 7
# finds 0.8 tokens and is not.
wait_drops 7 20 || fail "fewer than seven heartbeats in 40 s (dropped: $(drops))"
sleep 0.3
lines=$(job_errors)
dropped=$(drops)
elapsed=$(( $(now_ms) - started ))
allowed=$(( 5 + elapsed / 10000 ))
echo "heartbeat: $dropped failed, $lines error lines in $((elapsed / 1000)) s"
[ "$lines" -le "$allowed" ] || fail "$lines error lines in $((elapsed / 1000)) s, the bucket allows $allowed"
[ "$lines" -ge 6 ] || fail "only $lines error lines in $((elapsed / 1000)) s: the bucket does not refill"
[ "$lines" -lt "$dropped" ] || fail "every one of $dropped failures logged"
echo "ok: heartbeat errors limited ($lines lines for $dropped failures)"

# --- 3. SIGTERM during a reconciliation run --------------------------------
ts=$(ts_pid)
if [ -z "$ts" ] || ! alive "$ts"; then fail "no ts process behind the running daemon"; fi
kill -STOP "$ts"
# Jobs start every 3 s; the next reconciliation run now waits for the
# stopped ts on its configuration socket (5 s at most), and at least
# 1.8 s of that wait is left when the signal arrives.
sleep 3.2
kill -TERM "$daemon"
sleep 0.3
# Looked at while the run still waits, then ts goes on before any verdict,
# so a failure leaves no stopped process behind.
waited=no; alive "$daemon" && waited=yes
stopped_early=$(round_log | grep -c '【server】退出管理服务' || true)
tunnel_kept=no; ip -n "$ns" link show vy >/dev/null 2>&1 && tunnel_kept=yes
kill -CONT "$ts"
[ "$waited" = yes ] || fail "daemon ended without waiting for the reconciliation run"
[ "$stopped_early" = 0 ] || fail "the stop went on while a job run was in progress"
[ "$tunnel_kept" = yes ] || fail "tunnel removed while a job run was in progress"
lab_wait_exit 1 20 || fail "daemon did not stop within 20 s of SIGTERM"
[ "$LAB_EXIT_STATUS" = 0 ] || fail "exit status $LAB_EXIT_STATUS after SIGTERM, want 0"
round_log | grep -q '^\[管理\].* 【server】退出管理服务$' || fail "no stop line"
wait_gone "$ts" || fail "ts $ts still runs after the stop"
ip -n "$ns" link show vy >/dev/null 2>&1 && fail "interface vy still there"
lab_exec 1 test -e "$pidfile" && fail "pid file $pidfile left behind"
lab_exec 1 iptables -S VEYRA-INPUT >/dev/null 2>&1 && fail "VEYRA-INPUT still there"
for set in whiteIP whitePort blackIP proxyNet temp_guest; do
  lab_exec 1 ipset list -n "$set" >/dev/null 2>&1 && fail "set $set still there"
done
echo "ok: SIGTERM waits for the job run, exits 0 and removes tunnel, pid file and firewall"
