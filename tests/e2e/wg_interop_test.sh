#!/usr/bin/env bash
# Our WireGuard device against wireguard-go from Debian, both configured by
# wg(8): each side initiates once; ping and a TCP transfer cross the tunnel.
#
#   private mount namespace (tmpfs over /run: the two configuration sockets)
#   ┌─ netns vyA ───────────────────┐        ┌─ netns vyB ───────────────────┐
#   │ wg_device_driver device vya   │        │ wireguard-go -f vyb           │
#   │   vya 10.201.0.1/24           │        │   vyb 10.201.0.2/24           │
#   │ veth va 10.200.0.1/24 :51820 ─┼────────┼─ veth vb 10.200.0.2/24 :51821 │
#   └───────────────────────────────┘        └───────────────────────────────┘
set -euo pipefail
driver=$1
here=$(dirname "$(readlink -f "$0")")
# shellcheck source-path=SCRIPTDIR source=private_ns.sh
. "$here/private_ns.sh"

private_ns_require "" wireguard-go wg iperf3 ping
private_ns_enter "$@"
private_ns_scratch vyA vyB
fail() {
  echo "FAIL: $*"
  echo "--- ours"; wg show vya 2>&1 || true; cat "$work/a.err" 2>/dev/null | tail -20
  echo "--- theirs"; wg show vyb 2>&1 || true; tail -20 "$work/b.log" 2>/dev/null
  exit 1
}
A() { ip netns exec vyA "$@"; }
B() { ip netns exec vyB "$@"; }

ip netns add vyA
ip netns add vyB
ip link add va netns vyA type veth peer name vb netns vyB
A ip link set up dev lo; B ip link set up dev lo
A ip address add 10.200.0.1/24 dev va; A ip link set up dev va
B ip address add 10.200.0.2/24 dev vb; B ip link set up dev vb

# Started directly, not through the A/B helpers: a backgrounded shell
# function runs in a subshell, and its pid would not be the program's.
ip netns exec vyA "$driver" device vya >"$work/a.out" 2>"$work/a.err" &
pids+=($!)
ip netns exec vyB env WG_PROCESS_FOREGROUND=1 wireguard-go -f vyb >"$work/b.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S /run/wireguard/vya.sock ] && [ -S /run/wireguard/vyb.sock ] && break; sleep 0.1; done
[ -S /run/wireguard/vya.sock ] || fail "our device did not start"
[ -S /run/wireguard/vyb.sock ] || fail "wireguard-go did not start"

wg genkey >"$work/a.key"; wg genkey >"$work/b.key"
pubA=$(wg pubkey <"$work/a.key"); pubB=$(wg pubkey <"$work/b.key")
wg set vya private-key "$work/a.key" listen-port 51820
wg set vyb private-key "$work/b.key" listen-port 51821
A ip address add 10.201.0.1/24 dev vya; A ip link set up dev vya
B ip address add 10.201.0.2/24 dev vyb; B ip link set up dev vyb

# Fields of our peer line in `wg show vya dump`.
peerField() { wg show vya dump | awk -v k="$pubB" -v f="$1" '$1 == k { print $f }'; }

check_session() {  # $1: which side started it
  local who=$1
  local server client
  if [ "$who" = ours ]; then server=B; client=A; dst=10.201.0.2; else server=A; client=B; dst=10.201.0.1; fi
  $client ping -c 3 -i 0.2 -W 2 "$dst" >"$work/ping" 2>&1 || fail "$who initiates: ping: $(cat "$work/ping")"
  $server iperf3 -s -1 -B "$dst" >"$work/iperf-s" 2>&1 &
  local srv=$!
  pids+=($srv)
  sleep 0.5
  $client iperf3 -c "$dst" -n 20M >"$work/iperf-c" 2>&1 || fail "$who initiates: iperf3: $(tail -5 "$work/iperf-c")"
  wait "$srv" || true
  local now hs rx tx
  now=$(date +%s); hs=$(peerField 5); rx=$(peerField 6); tx=$(peerField 7)
  [ "$hs" -gt 0 ] && [ $((now - hs)) -lt 60 ] || fail "$who initiates: latest handshake $hs, now $now"
  # 20 MiB were sent one way (iperf3 -n stops counting at the receiver a
  # little early, so ask for half); the other way carried the ACKs. Our
  # device hands the receiving stack merged segment trains, which it
  # acknowledges once per train: a few hundred ACKs, tens of kilobytes.
  local big=$(( rx > tx ? rx : tx )) small=$(( rx > tx ? tx : rx ))
  [ "$big" -gt 10000000 ] && [ "$small" -gt 20000 ] || fail "$who initiates: rx $rx tx $tx"
  grep -E "sender|receiver" "$work/iperf-c" || true
  echo "ok: $who initiates: handshake $((now - hs)) s ago, rx $rx, tx $tx"
}

# 1. Ours initiates: only we know where the peer is.
wg set vya peer "$pubB" endpoint 10.200.0.2:51821 allowed-ips 10.201.0.2/32
wg set vyb peer "$pubA" allowed-ips 10.201.0.1/32
check_session ours

# 2. Theirs initiates: fresh peers, only wireguard-go knows the endpoint.
wg set vya peer "$pubB" remove
wg set vyb peer "$pubA" remove
wg set vya peer "$pubB" allowed-ips 10.201.0.2/32
wg set vyb peer "$pubA" endpoint 10.200.0.1:51820 allowed-ips 10.201.0.1/32
check_session theirs
# The endpoint was learnt from their initiation.
[ "$(peerField 3)" = 10.200.0.2:51821 ] || fail "endpoint not learnt: $(peerField 3)"

echo "ok: interop with wireguard-go"
