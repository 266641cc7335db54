#!/usr/bin/env bash
# wg(8) from wireguard-tools, unchanged, against our configuration socket.
#
#   host ── unshare -m -n (tmpfs over /run) ──┬─ wg_device_driver memory vyuapi
#                                             │    /run/wireguard/vyuapi.sock
#                                             └─ wg set / show / showconf / syncconf
#
# The driver's device only keeps its settings, so this checks the protocol
# as wg speaks it, apart from any packet handling.
set -euo pipefail
driver=$1
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=private_ns.sh
. "$here/private_ns.sh"

private_ns_require "" wg
private_ns_enter --net "$@"

work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || private_ns_stop "$pid"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$driver" memory vyuapi >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 50); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/out" || fail "driver did not start: $(cat "$work/err")"

[ "$(stat -c %a /run/wireguard/vyuapi.sock)" = 600 ] || fail "socket mode $(stat -c %a /run/wireguard/vyuapi.sock)"
[ "$(wg show interfaces)" = vyuapi ] || fail "wg show interfaces: $(wg show interfaces)"

umask 077
wg genkey >"$work/key"
wg genpsk >"$work/psk"
pub=$(wg pubkey <"$work/key")
p1=$(wg genkey | wg pubkey)
p2=$(wg genkey | wg pubkey)
psk=$(cat "$work/psk")

# 1. Every setting wg set knows, both endpoint families.
wg set vyuapi private-key "$work/key" listen-port 51820 fwmark 0x42 \
  peer "$p1" preshared-key "$work/psk" endpoint 192.0.2.7:51821 persistent-keepalive 25 \
    allowed-ips 100.100.0.7/32,10.1.0.0/24 \
  peer "$p2" endpoint '[2001:db8::1]:443' allowed-ips fd00::/64

[ "$(wg show vyuapi public-key)" = "$pub" ] || fail "public key $(wg show vyuapi public-key) != $pub"
dump=$(wg show vyuapi dump | sort)
expected=$(printf '%s\n' \
  "$(cat "$work/key")	$pub	51820	0x42" \
  "$p1	$psk	192.0.2.7:51821	100.100.0.7/32,10.1.0.0/24	0	0	0	25" \
  "$p2	(none)	[2001:db8::1]:443	fd00::/64	0	0	0	off" | sort)
[ "$dump" = "$expected" ] || fail "dump after set:
$dump
expected:
$expected"

# 2. Removing a peer, replacing allowed IPs, clearing the keepalive and mark.
wg set vyuapi fwmark 0 peer "$p2" remove
wg set vyuapi peer "$p1" allowed-ips 10.9.0.0/16 persistent-keepalive 0
dump=$(wg show vyuapi dump)
expected=$(printf '%s\n' \
  "$(cat "$work/key")	$pub	51820	off" \
  "$p1	$psk	192.0.2.7:51821	10.9.0.0/16	0	0	0	off")
[ "$dump" = "$expected" ] || fail "dump after edits:
$dump
expected:
$expected"

# 3. showconf reads it back; syncconf replaces the whole peer list.
wg showconf vyuapi >"$work/conf"
grep -q "^ListenPort = 51820$" "$work/conf" || fail "showconf: $(cat "$work/conf")"
printf '[Interface]\nPrivateKey = %s\nListenPort = 40000\n\n[Peer]\nPublicKey = %s\nAllowedIPs = 10.2.0.0/24\n' \
  "$(cat "$work/key")" "$p2" >"$work/new.conf"
wg setconf vyuapi "$work/new.conf"
[ "$(wg show vyuapi peers)" = "$p2" ] || fail "peers after setconf: $(wg show vyuapi peers)"
[ "$(wg show vyuapi listen-port)" = 40000 ] || fail "port after setconf"
[ "$(wg show vyuapi allowed-ips)" = "$p2	10.2.0.0/24" ] || fail "allowed-ips after setconf: $(wg show vyuapi allowed-ips)"

# 4. The server is still alive after all that.
kill -0 "$pid" || fail "driver died"
echo "ok: wg against our configuration socket"
