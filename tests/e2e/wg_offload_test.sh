#!/usr/bin/env bash
# Files of known SHA-256 cross our tunnel both ways, over IPv4 and IPv6
# inside it, with the TUN offloads (segment trains cut on send, TCP
# segments merged on receive) and without them.
#
#   private mount namespace (tmpfs over /run: the configuration sockets)
#   ┌─ netns voA ─────────────────────┐        ┌─ netns voB ─────────────────────┐
#   │ wg_device_driver MODE voa       │        │ wg_device_driver MODE vob       │
#   │   voa 10.203.0.1/24 fd03::1/64  │        │   vob 10.203.0.2/24 fd03::2/64  │
#   │ veth va 10.202.0.1/24 :51820 ───┼────────┼─ veth vb 10.202.0.2/24 :51820   │
#   └─────────────────────────────────┘        └─────────────────────────────────┘
#   MODE: device (offloads on), then device-plain (off), then one of each.
set -euo pipefail
driver=$1
here=$(dirname "$(readlink -f "$0")")
# shellcheck source-path=SCRIPTDIR source=private_ns.sh
. "$here/private_ns.sh"

private_ns_require "" wg python3 sha256sum
private_ns_enter "$@"
private_ns_scratch voA voB
fail() {
  echo "FAIL: $*"
  wg show all 2>&1 || true
  tail -5 "$work"/*.err 2>/dev/null || true
  exit 1
}
A() { ip netns exec voA "$@"; }
B() { ip netns exec voB "$@"; }

# One file with a length that is no multiple of any segment size.
head -c 12345679 /dev/urandom >"$work/file"
want=$(sha256sum <"$work/file" | cut -d' ' -f1)

# receive NS ADDRESS PORT OUT: accepts one TCP connection and writes what
# arrives to OUT; prints nothing. Runs in the background.
receive() {
  ip netns exec "$1" python3 -c '
import socket, sys
fam = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(fam, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)
open(sys.argv[3] + ".ready", "w").close()
c, _ = s.accept()
with open(sys.argv[3], "wb") as f:
    while True:
        b = c.recv(1 << 20)
        if not b: break
        f.write(b)
' "$2" "$3" "$4" &
  pids+=($!)
  receiver=$!
}

# send NS ADDRESS PORT: sends the file to ADDRESS:PORT.
send() {
  ip netns exec "$1" timeout 60 python3 -c '
import socket, sys
fam = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
with open(sys.argv[3], "rb") as f: s.sendfile(f)
s.close()
' "$2" "$3" "$work/file"
}

# transfer FROM TO ADDRESS WHAT: the file from FROM to ADDRESS in TO, checked.
transfer() {
  local out="$work/got.$RANDOM"
  receive "$2" "$3" 5555 "$out"
  for _ in $(seq 50); do [ -e "$out.ready" ] && break; sleep 0.1; done
  send "$1" "$3" 5555 || fail "$4: send failed"
  wait "$receiver" || fail "$4: receiver failed"
  local got
  got=$(sha256sum <"$out" | cut -d' ' -f1)
  [ "$got" = "$want" ] || fail "$4: SHA-256 $got, want $want ($(stat -c %s "$out") bytes)"
  rm -f "$out" "$out.ready"
  echo "ok: $4"
}

ip netns add voA
ip netns add voB
ip link add va netns voA type veth peer name vb netns voB
A ip link set up dev lo; B ip link set up dev lo
A ip address add 10.202.0.1/24 dev va; A ip link set up dev va
B ip address add 10.202.0.2/24 dev vb; B ip link set up dev vb
wg genkey >"$work/a.key"; wg genkey >"$work/b.key"

for modes in "device device" "device-plain device-plain" "device device-plain"; do
  read -r modeA modeB <<<"$modes"
  ip netns exec voA "$driver" "$modeA" voa >/dev/null 2>"$work/a.err" &
  devA=$!; pids+=($devA)
  ip netns exec voB "$driver" "$modeB" vob >/dev/null 2>"$work/b.err" &
  devB=$!; pids+=($devB)
  for _ in $(seq 50); do [ -S /run/wireguard/voa.sock ] && [ -S /run/wireguard/vob.sock ] && break; sleep 0.1; done
  [ -S /run/wireguard/voa.sock ] && [ -S /run/wireguard/vob.sock ] || fail "$modes: devices did not start"
  wg set voa private-key "$work/a.key" listen-port 51820 peer "$(wg pubkey <"$work/b.key")" \
    endpoint 10.202.0.2:51820 allowed-ips 10.203.0.2/32,fd03::2/128
  wg set vob private-key "$work/b.key" listen-port 51820 peer "$(wg pubkey <"$work/a.key")" \
    endpoint 10.202.0.1:51820 allowed-ips 10.203.0.1/32,fd03::1/128
  A ip address add 10.203.0.1/24 dev voa; A ip -6 address add fd03::1/64 dev voa nodad; A ip link set up dev voa
  B ip address add 10.203.0.2/24 dev vob; B ip -6 address add fd03::2/64 dev vob nodad; B ip link set up dev vob
  A ping -c 1 -W 3 10.203.0.2 >/dev/null || fail "$modes: no ping"

  transfer voA voB 10.203.0.2 "$modes: IPv4 A to B"
  transfer voB voA 10.203.0.1 "$modes: IPv4 B to A"
  transfer voA voB fd03::2 "$modes: IPv6 A to B"
  transfer voB voA fd03::1 "$modes: IPv6 B to A"

  kill "$devA" "$devB"
  wait "$devA" "$devB" || true
  # Nothing the kernel handed over was refused.
  for side in a b; do
    grep -q "tun malformed dropped 0" "$work/$side.err" || fail "$modes: $side: $(tail -3 "$work/$side.err")"
  done
done
echo "ok: files cross the tunnel intact with offloads on, off and mixed"
