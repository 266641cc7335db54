#!/usr/bin/env bash
# Scale of one server's online clients in a three-server lab: for each
# count, a fresh lab, the swarm holding that many clients live at server 1,
# and the figures: largest heartbeat datagram, reconciliation pass p50/p99
# (at server 1 and at server 2, which adds every client), RSS of the daemon
# and of the tunnel process at server 1, login p99 and logins per second
# (16 at a time), and the time from the first login until servers 2 and 3
# hold every live client. Once the figures are read, bursts of 1,000 more
# logins each (16 at a time, without handshakes) at server 1 give the
# login p99 with that many clients online.
# Prints a table and the growth factor per tenfold of clients; nothing is
# asserted. The lab's trap removes everything when this script ends.
#
#   lab bridge 10.213.0.0/24: s1 .1, s2 .2, s3 .3, c1 .101 (the swarm)
#
# A count N/K splits N clients over servers 1..K, a swarm each (all from
# the one client namespace): 10000/3 is a three-server cluster with 10,000
# online in all. The login figures are then the worst server's p99 and the
# sum of the rates. A count ending in "r" (10000/3r) registers its clients
# straight on the devices instead of logging them in (the login figures
# of the bring-up are then empty; the burst still logs in).
#
# Usage: swarm_bench.sh VEYRA_BINARY SWARM_BINARY [COUNTS...]  (100 1000 5000)
#
# With VEYRA_BENCH_PERF=DIR, perf records the daemon and tunnel process of
# server 2 while the clients come up (DIR/COUNT.add.data) and of server 1
# during the burst (DIR/COUNT.burst.data), for `perf report -i`. With
# VEYRA_BENCH_LOGS=DIR, each server's service output (the pass times among
# it) is kept as DIR/COUNT.sN.log.
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
veyra=$1
swarm=$(readlink -f "$2")
shift 2
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 1000 5000)
# Figures are read after the last client reached the other servers, over
# this many seconds (several heartbeat and reconciliation rounds).
settle=15
# Logins of a burst, and bursts one after the other (new users each): the
# p99 of one burst hangs on its ten slowest logins, which one pass or
# device read running beside it decides; the median of three is steadier.
# The swarm has addresses for 48,750 users.
burst=1000
burst_rounds=3
max_users=48750

say() { echo "swarm bench: $*" >&2; }
if [ "$(id -u)" -ne 0 ]; then echo "swarm bench: SKIP (needs root for the lab)"; exit 0; fi
[ -x "$swarm" ] || { echo "swarm bench: SKIP (no swarm at $2)"; exit 0; }
command -v wg >/dev/null || { echo "swarm bench: SKIP (wg is not installed)"; exit 0; }

# shellcheck source-path=SCRIPTDIR source=../../tests/lab/lab.sh
. "$here/../../tests/lab/lab.sh"

SWARM_PIDS=()
stop_swarm() {
  local pid
  for pid in "${SWARM_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${SWARM_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  SWARM_PIDS=()
}

# perf on the veyra processes of server N into FILE while it runs; a no-op
# without VEYRA_BENCH_PERF. perf_stop ends it.
PERF_PID=""
perf_start() {
  [ -n "${VEYRA_BENCH_PERF:-}" ] || return 0
  local p pids=""
  for p in $(lab_server_pids "$1"); do
    case "$(readlink "/proc/$p/exe" 2>/dev/null)" in "$LAB_BIN" | /usr/bin/veyra) pids+=${pids:+,}$p ;; esac
  done
  mkdir -p "$VEYRA_BENCH_PERF"
  perf record -q -g -o "$VEYRA_BENCH_PERF/$2" -p "$pids" >/dev/null 2>&1 &
  PERF_PID=$!
}
perf_stop() {
  [ -n "$PERF_PID" ] || return 0
  kill -INT "$PERF_PID" 2>/dev/null || true
  wait "$PERF_PID" 2>/dev/null || true
  PERF_PID=""
}

# The swarm's addresses: 100.100.60.0/24 to 100.100.255.0/24 but the servers'.
swarm_peers_at() {
  lab_exec "$1" wg show vy allowed-ips | grep -c '100\.100\.\(6[0-9]\|[7-9][0-9]\|10[1-9]\|1[1-9][0-9]\|2[0-9][0-9]\)\.'
}
# Percentile P (0..100) of the numbers on stdin.
pct() { sort -n | awk -v p="$1" '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit } i = int(NR * p / 100); if (i < 1) i = 1; if (i > NR) i = NR; print v[i] }'; }
passes() { lab_exec "$1" grep -o 'Reconcile pass: [0-9]*' /var/log/veyra.log | awk '{ print $3 }' | tail -n "$2"; }
rss_mb() {  # SERVER WHICH(daemon|ts)
  local p cmd total=0
  for p in $(lab_server_pids "$1"); do
    case "$(readlink "/proc/$p/exe" 2>/dev/null)" in "$LAB_BIN" | /usr/bin/veyra) ;; *) continue ;; esac
    cmd=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)
    if [ "$2" = ts ]; then [[ " $cmd " == *" ts "* ]] || continue; else [[ " $cmd " == *" ts "* ]] && continue; fi
    total=$(( total + $(awk '/^VmRSS/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0) ))
  done
  awk -v k="$total" 'BEGIN { printf "%.0f", k / 1024 }'
}

# Login figures of swarm outputs: the largest p99, the summed rate and errors.
login_p99() { sed -n 's/.* p99 \([0-9.]*\) ms$/\1/p' "$@" | sort -n | tail -1; }
login_rate() { sed -n 's/.* \([0-9]*\) per s,.*/\1/p' "$@" | awk '{ s += $1 } END { if (NR) print s }'; }
login_errors() { sed -n 's/.* \([0-9]*\) errors,.*/\1/p' "$@" | awk '{ s += $1 } END { if (NR) print s }'; }
# Clients that missed the handshake window and logged in again, summed.
relogins() { sed -n 's/.* \([0-9]*\) logins again)$/\1/p' "$@" | awk '{ s += $1 } END { if (NR) print s }'; }

declare -A fig
run_count() {
  local key=$1 n=${1%%/*} servers=1 t0 listed i out share first live how=()
  n=${n%r}
  [[ $key == */* ]] && servers=${key#*/} && servers=${servers%r}
  lab_init "$veyra"
  case $? in 0) ;; 77) echo "swarm bench: SKIP (the lab cannot run here)"; exit 0 ;; *) exit 1 ;; esac
  # lab_teardown clears the traps first: the swarm is ended before it.
  trap 'perf_stop; stop_swarm; lab_teardown' EXIT
  trap 'perf_stop; stop_swarm; lab_teardown; exit 130' INT
  trap 'perf_stop; stop_swarm; lab_teardown; exit 143' TERM
  say "$n clients at $servers of three servers in lab $LAB_PREFIX"
  lab_cluster_meshed 3 || { say "the cluster did not come up"; return 1; }
  # Every daemon prints the time of each reconciliation pass. `service`
  # starts the init script with a clean environment: the setting goes in
  # the file the script reads, and the services start again with it.
  for i in 1 2 3; do
    lab_exec "$i" sh -c 'mkdir -p /etc/sysconfig && echo "export VEYRA_RECONCILE_TRACE=1" >/etc/sysconfig/veyra' &&
      lab_exec "$i" service veyra restart >/dev/null 2>&1 || { say "server $i did not restart"; return 1; }
  done
  for i in 1 2 3; do
    # shellcheck disable=SC2046
    LAB_WAIT=30 lab_wait_online "$i" $(for j in 1 2 3; do [ "$j" = "$i" ] || echo "$j"; done) ||
      { say "server $i does not list the others online after the restart"; return 1; }
  done
  VEYRA_BENCH_PASSWORD=$(head -c 18 /dev/urandom | base64)
  export VEYRA_BENCH_PASSWORD
  local burst_users=$((burst * burst_rounds)) round p99s
  [ $((n + burst_users)) -le "$max_users" ] || burst_users=0
  # Every server that takes logins holds every user.
  for ((i = 1; i <= servers; i++)); do
    lab_exec "$i" "$swarm" seed --db "$LAB_DB" --users $((n + burst_users)) >/dev/null || return 1
  done
  lab_client c1 101
  perf_start 2 "${n}.add.data"
  t0=$(date +%s.%N)
  first=1
  for ((i = 1; i <= servers; i++)); do
    share=$((n / servers))
    [ "$i" -lt "$servers" ] || share=$((n - first + 1))
    # /run of the server's own mounts, seen through its holder process.
    [[ $key == *r ]] && how=(--register "/proc/${LAB_HOLDER[$i]}/root/run/wireguard")
    # Straight through ip netns exec, which becomes the swarm: $! is its pid.
    ip netns exec "$LAB_PREFIX-c1" "$swarm" run --server "$(lab_ip "$i")" --first "$first" --users "$share" \
      --workers 16 --ready "$LAB_DIR/ready.$i" "${how[@]}" >"$LAB_DIR/swarm.$i.out" 2>&1 &
    SWARM_PIDS+=($!)
    first=$((first + share))
  done
  for i in $(seq 700); do
    [ "$(cat "$LAB_DIR"/ready.* 2>/dev/null | grep -c '^live')" = "$servers" ] && break
    sleep 0.5
  done
  live=$(sed -n 's/^live //p' "$LAB_DIR"/ready.* 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
  [ "$live" = "$n" ] || say "$n clients: only $live live: $(cat "$LAB_DIR"/swarm.*.out)"
  listed="-"
  for i in $(seq 240); do
    if [ "$(swarm_peers_at 1)" -ge "$live" ] && [ "$(swarm_peers_at 2)" -ge "$live" ] &&
      [ "$(swarm_peers_at 3)" -ge "$live" ]; then
      listed=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
      break
    fi
    sleep 0.5
  done
  perf_stop
  fig[$key.loadup]=$(cut -d' ' -f1 /proc/loadavg)
  sleep "$settle"
  fig[$key.hb]=$(lab_exec 2 grep -o 'Received data length: [0-9]*' /var/log/veyra.log | awk '{ print $4 }' | sort -n | tail -1)
  fig[$key.p50s1]=$(passes 1 5 | pct 50)
  fig[$key.p99s1]=$(passes 1 5 | pct 99)
  fig[$key.p50s2]=$(passes 2 5 | pct 50)
  fig[$key.p99s2]=$(passes 2 100 | pct 99)
  fig[$key.rssd]=$(rss_mb 1 daemon)
  fig[$key.rsst]=$(rss_mb 1 ts)
  fig[$key.loginp99]=$(login_p99 "$LAB_DIR"/swarm.*.out)
  fig[$key.loginps]=$(login_rate "$LAB_DIR"/swarm.*.out)
  fig[$key.listed]=$listed
  fig[$key.live]=$live
  fig[$key.errors]=$(login_errors "$LAB_DIR"/swarm.*.out)
  fig[$key.relogins]=$(relogins "$LAB_DIR"/swarm.*.out)
  if [ "$burst_users" -gt 0 ]; then
    perf_start 1 "${n}.burst.data"
    p99s=()
    for ((round = 0; round < burst_rounds; round++)); do
      out="$LAB_DIR/burst.$round.out"
      ip netns exec "$LAB_PREFIX-c1" "$swarm" login --server "$(lab_ip 1)" --first $((n + 1 + round * burst)) \
        --users "$burst" --workers 16 >"$out" 2>&1
      p99s+=("$(login_p99 "$out")")
    done
    perf_stop
    fig[$key.loadburst]=$(cut -d' ' -f1 /proc/loadavg)
    fig[$key.burstp99]=$(printf '%s\n' "${p99s[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    fig[$key.burstp99max]=$(printf '%s\n' "${p99s[@]}" | pct 100)
    fig[$key.burstps]=$(login_rate "$LAB_DIR"/burst.*.out | awk -v r="$burst_rounds" '{ printf "%.0f", $1 / r }')
    fig[$key.bursterr]=$(login_errors "$LAB_DIR"/burst.*.out)
  fi
  if [ -n "${VEYRA_BENCH_LOGS:-}" ]; then
    mkdir -p "$VEYRA_BENCH_LOGS"
    for i in 1 2 3; do lab_exec "$i" cat /var/log/veyra.log >"$VEYRA_BENCH_LOGS/${n}.s$i.log" 2>/dev/null; done
  fi
  stop_swarm
  lab_teardown
}

for n in "${counts[@]}"; do run_count "$n"; done

rows=(hb "heartbeat bytes (largest)" p50s1 "pass p50 ms, server 1" p99s1 "pass p99 ms, server 1"
  p50s2 "pass p50 ms, server 2 (settled)" p99s2 "pass p99 ms, server 2 (adding)" rssd "daemon RSS MB, server 1"
  rsst "ts RSS MB, server 1" live "clients live" loginp99 "login p99 ms (16 at once)" loginps "logins per s" errors "login errors"
  relogins "logins again (missed handshake)"
  listed "s until listed at every server" burstp99 "burst login p99 ms (median of 3)"
  burstp99max "burst login p99 ms (worst of 3)" burstps "burst logins per s"
  bursterr "burst login errors" loadup "load average after bring-up" loadburst "load average after burst")
echo "swarm bench: online clients in a three-server lab (N/K: N over servers 1..K; otherwise all at server 1)"
printf '  %-34s' "clients"
for n in "${counts[@]}"; do printf ' %10s' "$n"; done
printf ' %14s\n' "x per tenfold"
# The growth runs from the first to the last count of clients at one server.
first=${counts[0]} last=$first
for n in "${counts[@]}"; do [[ $n == */* ]] || last=$n; done
for ((i = 0; i < ${#rows[@]}; i += 2)); do
  key=${rows[i]}
  printf '  %-34s' "${rows[i + 1]}"
  for n in "${counts[@]}"; do printf ' %10s' "${fig[$n.$key]:--}"; done
  awk -v a="${fig[$first.$key]:-}" -v b="${fig[$last.$key]:-}" -v n0="$first" -v n1="$last" 'BEGIN {
    if (a + 0 <= 0 || b + 0 <= 0 || n1 <= n0) { printf " %14s\n", "-"; exit }
    printf " %14.2f\n", exp(log(b / a) / (log(n1 / n0) / log(10))) }'
done
