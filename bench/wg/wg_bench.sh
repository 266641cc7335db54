#!/usr/bin/env bash
# Our WireGuard device against wireguard-go: iperf3 TCP with 1 and 4 streams
# through a tunnel between two namespaces, ours and theirs in turn (A/B
# interleaved, so both see the same machine load); then the idle ping round
# trip, UDP loss and jitter at a fixed offered rate (WG_BENCH_UDP_RATE,
# default 500M), the peak RSS of every device process and the share of
# single-core ChaCha20-Poly1305 speed reached.
#
#   private mount namespace (tmpfs over /run: the configuration sockets)
#   ours:   netns vbo1 [driver device vbo1 10.210.0.1] ─veth─ netns vbo2 [driver device vbo2 10.210.0.2]
#   theirs: netns vbg1 [wireguard-go vbg1 10.211.0.1]  ─veth─ netns vbg2 [wireguard-go vbg2 10.211.0.2]
#
# Usage: wg_bench.sh WG_DEVICE_DRIVER [SECONDS_PER_RUN] [ROUNDS]
set -euo pipefail
driver=$1
seconds=${2:-5}
rounds=${3:-3}
here=$(dirname "$(readlink -f "$0")")
# shellcheck source-path=SCRIPTDIR source=../../tests/e2e/private_ns.sh
# A bench this machine cannot run is left out of `make bench`, not failed.
private_ns_skip_status=0
. "$here/../../tests/e2e/private_ns.sh"

private_ns_require "wg bench: " wireguard-go wg iperf3 openssl
private_ns_enter "$@"
private_ns_scratch vbo1 vbo2 vbg1 vbg2

# pair NAME1 NAME2 NET: two namespaces joined by a veth, 10.220.NET.1/2.
pair() {
  ip netns add "$1"; ip netns add "$2"
  ip link add "v$1" netns "$1" type veth peer name "v$2" netns "$2"
  ip -n "$1" link set up dev lo; ip -n "$2" link set up dev lo
  ip -n "$1" address add "10.220.$3.1/24" dev "v$1"; ip -n "$1" link set up dev "v$1"
  ip -n "$2" address add "10.220.$3.2/24" dev "v$2"; ip -n "$2" link set up dev "v$2"
}

# tunnel NAME1 NAME2 NET: keys, ports and addresses 10.<NET>.0.1/2 on the
# devices NAME1/NAME2, once their sockets exist.
tunnel() {
  local a=$1 b=$2 net=$3 under=$4
  for _ in $(seq 50); do [ -S "/run/wireguard/$a.sock" ] && [ -S "/run/wireguard/$b.sock" ] && break; sleep 0.1; done
  wg genkey >"$work/$a.key"; wg genkey >"$work/$b.key"
  wg set "$a" private-key "$work/$a.key" listen-port 51820 \
    peer "$(wg pubkey <"$work/$b.key")" endpoint "10.220.$under.2:51820" allowed-ips "10.$net.0.2/32"
  wg set "$b" private-key "$work/$b.key" listen-port 51820 \
    peer "$(wg pubkey <"$work/$a.key")" endpoint "10.220.$under.1:51820" allowed-ips "10.$net.0.1/32"
  ip -n "$a" address add "10.$net.0.1/24" dev "$a"; ip -n "$a" link set up dev "$a"
  ip -n "$b" address add "10.$net.0.2/24" dev "$b"; ip -n "$b" link set up dev "$b"
  ip netns exec "$a" ping -c 1 -W 3 "10.$net.0.2" >/dev/null
}

pair vbo1 vbo2 1
pair vbg1 vbg2 2
declare -A devpid
for ns in vbo1 vbo2; do
  ip netns exec "$ns" "$driver" device "$ns" >/dev/null 2>"$work/$ns.err" &
  pids+=($!); devpid[$ns]=$!
done
for ns in vbg1 vbg2; do
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ns" >/dev/null 2>&1 &
  pids+=($!); devpid[$ns]=$!
done
tunnel vbo1 vbo2 210 1
tunnel vbg1 vbg2 211 2

# iperf NAME CLIENT SERVER DST ARGS...: one iperf3 run, its JSON report in
# $work/NAME.json.
iperf() {
  local name=$1 client=$2 server=$3 dst=$4
  shift 4
  ip netns exec "$server" iperf3 -s -1 -B "$dst" >/dev/null 2>&1 &
  local srv=$!
  # Under load the server can take a while to listen; a client that comes
  # too early fails and would leave the server waiting for ever.
  for _ in $(seq 50); do
    ip netns exec "$server" ss -ltnH "sport = :5201" | grep -q . && break
    sleep 0.1
  done
  ip netns exec "$client" timeout $((seconds + 30)) iperf3 -c "$dst" -t "$seconds" -J "$@" \
    >"$work/$name.json" 2>/dev/null || true
  kill "$srv" 2>/dev/null || true
  wait "$srv" 2>/dev/null || true
}
# field NAME EXPR: a value of the last report (python expression over d), 0 if none.
field() {
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' \
    "$work/$1.json" "$2" 2>/dev/null || echo 0
}
# One TCP run with STREAMS streams; prints bits per second received.
run() {
  local client=$1 server=$2 dst=$3 streams=${4:-1}
  iperf tcp "$client" "$server" "$dst" -P "$streams"
  field tcp 'int(d["end"]["sum_received"]["bits_per_second"])'
}
# Average ping round trip in ms over the idle tunnel (each round, before
# its transfers; the median is reported).
rtt() {
  ip netns exec "$1" ping -q -c 20 -i 0.05 -W 2 "$2" 2>/dev/null |
    awk -F/ '/^rtt|^round-trip/ {print $5; found=1} END {if (!found) print 0}'
}
# UDP at the fixed rate: "loss% jitter_ms".
udp() {
  # A 2 MB socket buffer at both ends: the loss measured is the tunnel's,
  # not that of iperf3's default 200 KB buffer behind a burst.
  iperf udp "$1" "$2" "$3" -u -b "$udpRate" -l 1300 -w 2M
  echo "$(field udp 'd["end"]["sum"]["lost_percent"]') $(field udp 'd["end"]["sum"]["jitter_ms"]')"
}
gbit() { awk -v b="$1" 'BEGIN{printf "%.2f", b/1e9}'; }

# WG_BENCH_PROFILE=FILE: one extra run of ours under `perf record`, whose
# report (top entries of both device processes, by WG_BENCH_PROFILE_SORT:
# symbol or dso) goes to FILE.
if [ -n "${WG_BENCH_PROFILE:-}" ] && command -v perf >/dev/null; then
  perf record -q -g -o "$work/perf.data" -p "${devpid[vbo1]},${devpid[vbo2]}" -- sleep "$((seconds + 1))" \
    >/dev/null 2>&1 &
  perfpid=$!
  run vbo1 vbo2 10.210.0.2 >/dev/null
  wait "$perfpid" || true
  perf report -i "$work/perf.data" --no-children -g none --percent-limit 0.7 \
    --sort "${WG_BENCH_PROFILE_SORT:-symbol}" --stdio 2>/dev/null |
    grep -v "^#" | grep "%" | sed "s/  *$//" | head -40 >"$WG_BENCH_PROFILE" || true
fi

udpRate=${WG_BENCH_UDP_RATE:-500M}
ours1=(); theirs1=(); ours4=(); theirs4=(); ourRtts=(); theirRtts=()
for r in $(seq "$rounds"); do
  ourRtts+=("$(rtt vbo1 10.210.0.2)")
  theirRtts+=("$(rtt vbg1 10.211.0.2)")
  ours1+=("$(run vbo1 vbo2 10.210.0.2 1)")
  theirs1+=("$(run vbg1 vbg2 10.211.0.2 1)")
  ours4+=("$(run vbo1 vbo2 10.210.0.2 4)")
  theirs4+=("$(run vbg1 vbg2 10.211.0.2 4)")
  echo "round $r: 1 stream ours $(gbit "${ours1[-1]}") Gbit/s, wireguard-go $(gbit "${theirs1[-1]}") Gbit/s;" \
       "4 streams ours $(gbit "${ours4[-1]}"), wireguard-go $(gbit "${theirs4[-1]}")"
done
read -r ourLoss ourJitter <<<"$(udp vbo1 vbo2 10.210.0.2)"
read -r theirLoss theirJitter <<<"$(udp vbg1 vbg2 10.211.0.2)"

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }  # KiB
peak() { local a b; a=$(hwm "$1"); b=$(hwm "$2"); echo $(( a > b ? a : b )); }

ourRtt=$(median "${ourRtts[@]}"); theirRtt=$(median "${theirRtts[@]}")
ourRss=$(peak "${devpid[vbo1]}" "${devpid[vbo2]}")
theirRss=$(peak "${devpid[vbg1]}" "${devpid[vbg2]}")

# Single-core AEAD speed on the packet size the tunnel carries, in bit/s.
chacha=$(openssl speed -evp chacha20-poly1305 -bytes 1420 -seconds 3 2>/dev/null |
  awk 'tolower($1) ~ /chacha20-poly1305/ && $NF ~ /k$/ {sub(/k$/, "", $NF); print $NF * 1000 * 8}' | tail -n 1)

awk -v o1="$(median "${ours1[@]}")" -v t1="$(median "${theirs1[@]}")" \
    -v o4="$(median "${ours4[@]}")" -v t4="$(median "${theirs4[@]}")" \
    -v orss="$ourRss" -v trss="$theirRss" -v c="${chacha:-0}" -v rounds="$rounds" \
    -v ortt="$ourRtt" -v trtt="$theirRtt" -v rate="$udpRate" \
    -v ol="$ourLoss" -v oj="$ourJitter" -v tl="$theirLoss" -v tj="$theirJitter" 'BEGIN {
  printf "wg bench: iperf3 TCP through the tunnel, median of %d interleaved rounds\n", rounds
  printf "                   1 stream    4 streams   peak RSS   ping rtt   UDP %s loss / jitter\n", rate
  printf "  ours           %6.2f Gb/s  %6.2f Gb/s  %6.1f MB  %6.3f ms   %6.2f %% / %.3f ms\n", o1/1e9, o4/1e9, orss/1024, ortt, ol, oj
  printf "  wireguard-go   %6.2f Gb/s  %6.2f Gb/s  %6.1f MB  %6.3f ms   %6.2f %% / %.3f ms\n", t1/1e9, t4/1e9, trss/1024, trtt, tl, tj
  if (t1 > 0 && t4 > 0) printf "  throughput ratio ours/wireguard-go: %.2fx (1 stream), %.2fx (4 streams)\n", o1/t1, o4/t4
  if (trss > 0) printf "  RSS ratio ours/wireguard-go: %.2f\n", orss/trss
  if (trtt > 0) printf "  ping rtt ratio ours/wireguard-go: %.2f\n", ortt/trtt
  if (c > 0) printf "  ChaCha20-Poly1305 single core (1420 B): %.2f Gbit/s; 1 stream reaches %.1f%% (wireguard-go %.1f%%), 4 streams %.1f%% (%.1f%%)\n", c/1e9, 100*o1/c, 100*t1/c, 100*o4/c, 100*t4/c
}'
