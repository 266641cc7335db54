#!/usr/bin/env bash
# The secure-network interface lifecycle of a server, driven through
# lifecycle_driver (InstallTunnel, Online, Offline, UninstallTunnel).
#
#   host ── unshare -m -n ── tmpfs over /run, /var/lib, /var/log
#   ┌─ server namespace (the unshared one) ──────┐      ┌─ netns vyP ─────────────────────┐
#   │ lifecycle_driver ── lifecycle_driver ts    │      │ wireguard-go -f vyp             │
#   │   vy 100.100.100.1/16 :51820 (TUN)         │      │   vyp 100.100.3.4/32            │
#   │ veth vs 10.200.0.1/24 ─────────────────────┼──────┼─ veth vp 10.200.0.2/24 :51821   │
#   └────────────────────────────────────────────┘      └─────────────────────────────────┘
#
# Without the kernel's WireGuard module (this machine) the interface is a
# TUN device run by the "ts" child; with it, a kernel link and no pid file.
set -euo pipefail
veyra=$1
make_db=$2
driver=$(realpath "$3")
here=$(dirname "$(readlink -f "$0")")
# shellcheck source-path=SCRIPTDIR source=private_ns.sh
. "$here/private_ns.sh"

private_ns_require "" ip wg bash
private_ns_enter --net "$@"
private_ns_server_dirs "$make_db"

umask 077
work=$(mktemp -d)
pids=()
DRV_PID=
cleanup() {
  private_ns_stop ${DRV_PID:+"$DRV_PID"} "${pids[@]}"
  ip netns delete vyP 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- log"; cat /var/log/Veyra/veyra.log 2>/dev/null || true
  echo "--- driver stderr"; cat "$work/drv.err" 2>/dev/null || true
  echo "--- wg"; wg show 2>&1 || true
  exit 1
}

log=/var/log/Veyra/veyra.log
pidfile=/var/run/veyra_user.pid
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

# Does this kernel make WireGuard links? Decides which path to expect.
kernel=
if ip link add vyprobe type wireguard 2>/dev/null; then kernel=1; ip link delete dev vyprobe; fi

coproc DRV { exec "$driver" 2>"$work/drv.err"; }
pids+=("$DRV_PID")
while read -r -t 10 line <&"${DRV[0]}"; do [ "$line" = ready ] && break; done
[ "${line:-}" = ready ] || fail "driver did not start"

# Sends one command and leaves the reply in $reply.
call() {
  echo "$*" >&"${DRV[1]}"
  read -r -t 30 reply <&"${DRV[0]}" || fail "no reply to: $1"
}

wg genkey >"$work/server.key"
serverKey=$(cat "$work/server.key")
serverPub=$(wg pubkey <"$work/server.key")
conf() {  # $1: addresses as a JSON list, $2: extra interface fields
  printf '{"Interface":{"addresses":%s,"private_key":"%s","listen_port":51820%s},"Peers":[]}' \
    "$1" "$serverKey" "${2:-}"
}
no_link() { ! ip link show dev vy >/dev/null 2>&1; }

# 1. Refusals before anything is created: two addresses, a failing PreUp.
cases=(
  "two addresses|$(conf '["100.100.100.1/16","100.100.100.2/16"]')|error 获取的安全网络地址数量不为1"
  "bad address|$(conf '["100.100.100.1/33"]')|error 获取的安全网络地址解析错误: invalid CIDR address: 100.100.100.1/33"
  "failing PreUp|$(conf '["100.100.100.1/16"]' ',"pre_up":"echo preup broke; exit 3"')|error execute preup script err: preup broke"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name json want <<<"$c"
  call install "$json"
  [ "$reply" = "$want" ] || fail "$name: got '$reply', want '$want'"
  no_link || fail "$name: interface exists"
  [ ! -e $pidfile ] || fail "$name: pid file written"
done

# 2. Install: user-space path (or kernel link), address, up, PostUp ran.
call install "$(conf '["100.100.100.1/16"]' ',"post_up":"touch /run/postup-ran"')"
[ "$reply" = ok ] || fail "install: $reply"
ip -4 -o address show dev vy | grep -q 'inet 100.100.100.1/16' || fail "address: $(ip -4 -o address show dev vy)"
ip -o link show dev vy | grep -q '[<,]UP[,>]' || fail "link not up: $(ip -o link show dev vy)"
[ -e /run/postup-ran ] || fail "PostUp did not run"
grep -q '^\[WG\].* exec post up hook: touch /run/postup-ran$' $log || fail "no post up line"
[ "$(wg show vy listen-port)" = 51820 ] || fail "listen port $(wg show vy listen-port)"
[ "$(wg show vy public-key)" = "$serverPub" ] || fail "public key"
if [ -n "$kernel" ]; then
  grep -q '^\[WG\].* start tunnel by kernel interface$' $log || fail "no kernel line"
  [ ! -e $pidfile ] || fail "pid file on the kernel path"
else
  grep -q '^\[WG\].* \[warning\]can not start kernel model: .*, try user interface$' $log || fail "no warning line"
  grep -q '^\[WG\].* start tunnel by user interface$' $log || fail "no user interface line"
  ts=$(cat $pidfile)
  [ "$(tr '\0' ' ' </proc/"$ts"/cmdline)" = "$driver ts vy " ] || fail "pid file names $ts: $(tr '\0' ' ' </proc/"$ts"/cmdline)"
  for fd in 0 1 2; do
    [ "$(readlink /proc/"$ts"/fd/$fd)" = /dev/null ] || fail "ts descriptor $fd: $(readlink /proc/"$ts"/fd/$fd)"
  done
  [ "$(readlink /proc/"$ts"/fd/3)" = /dev/net/tun ] || fail "ts descriptor 3: $(readlink /proc/"$ts"/fd/3)"
  [[ "$(readlink /proc/"$ts"/fd/4)" == socket:* ]] || fail "ts descriptor 4: $(readlink /proc/"$ts"/fd/4)"
fi
out=$("$veyra" status)
grep -qx '\[interface\]:   vy' <<<"$out" || fail "status interface: $out"
grep -qx '  \[port\]:  51820' <<<"$out" || fail "status port: $out"
grep -qxF "  [public key]:  $serverPub" <<<"$out" || fail "status public key: $out"
if grep -qF "$serverKey" <<<"$out" || grep -qF "$serverKey" $log; then fail "private key shown or logged"; fi

# 3. A peer with a proxy network gets a host route; Offline takes both away.
wg genkey | wg pubkey >"$work/p1.pub"
p1=$(cat "$work/p1.pub")
call online "{\"publicKey\":\"$p1\",\"allowedIPs\":[\"100.100.3.4/32\",\"192.168.10.0/24\"]}"
[ "$reply" = ok ] || fail "online: $reply"
wg show vy allowed-ips | grep -qF "$p1" || fail "peer missing: $(wg show vy allowed-ips)"
ip -4 route show 192.168.10.0/24 | grep -q 'dev vy' || fail "no proxy route: $(ip -4 route)"
[ -z "$(ip -4 route show 100.100.3.4/32)" ] || fail "host route for a tunnel address"
call offline "$p1"
[ "$reply" = ok ] || fail "offline: $reply"
[ -z "$(wg show vy peers)" ] || fail "peer left: $(wg show vy peers)"
[ -z "$(ip -4 route show 192.168.10.0/24)" ] || fail "proxy route left: $(ip -4 route)"

# 4. A live peer: wireguard-go in its own namespace initiates and pings us.
if command -v wireguard-go >/dev/null && command -v ping >/dev/null; then
  ip netns add vyP
  P() { ip netns exec vyP "$@"; }
  ip link add vs type veth peer name vp netns vyP
  ip address add 10.200.0.1/24 dev vs; ip link set up dev vs
  P ip link set up dev lo
  P ip address add 10.200.0.2/24 dev vp; P ip link set up dev vp
  ip netns exec vyP env WG_PROCESS_FOREGROUND=1 wireguard-go -f vyp >"$work/wggo.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -S /run/wireguard/vyp.sock ] && break; sleep 0.1; done
  [ -S /run/wireguard/vyp.sock ] || fail "wireguard-go did not start"
  wg genkey >"$work/p2.key"
  p2=$(wg pubkey <"$work/p2.key")
  wg set vyp private-key "$work/p2.key" listen-port 51821 \
    peer "$serverPub" endpoint 10.200.0.1:51820 allowed-ips 100.100.100.1/32
  P ip address add 100.100.3.4/32 dev vyp; P ip link set up dev vyp
  P ip route add 100.100.100.1/32 dev vyp
  call online "{\"publicKey\":\"$p2\",\"allowedIPs\":[\"100.100.3.4/32\"]}"
  [ "$reply" = ok ] || fail "online live peer: $reply"
  P ping -c 3 -i 0.2 -W 2 100.100.100.1 >"$work/ping" 2>&1 || fail "ping: $(cat "$work/ping")"
  out=$("$veyra" status)
  grep -qxF "[peer]:  $p2" <<<"$out" || fail "status peer: $out"
  grep -qxF '  [endpoint]:  10.200.0.2:51821' <<<"$out" || fail "status endpoint: $out"
  grep -qE '^  \[latest handshake\]: [0-9]+  seconds ago$' <<<"$out" || fail "status handshake: $out"
  age=$(sed -n 's/^  \[latest handshake\]: \([0-9]*\)  seconds ago$/\1/p' <<<"$out")
  [ "$age" -lt 60 ] || fail "handshake $age s ago"
  # Three pings of 84 bytes each way plus the handshake: under one KiB is
  # rounded to 0, so read the exact counters for the lower bound.
  grep -qE '^  \[transfer\]:  [0-9]+ KiB received, [0-9]+ KiB sent$' <<<"$out" || fail "status transfer: $out"
  read -r rx tx < <(wg show vy transfer | awk -v k="$p2" '$1 == k { print $2, $3 }')
  [ "$rx" -gt 252 ] && [ "$tx" -gt 252 ] || fail "transfer rx $rx tx $tx"
  echo "ok: live peer: handshake ${age} s ago, rx $rx, tx $tx"
  call offline "$p2"
  [ "$reply" = ok ] || fail "offline live peer: $reply"
else
  echo "note: wireguard-go or ping missing, live peer not checked"
fi

# 5. An unreadable link of the same name (a veth): the probe finds it, the install
#    deletes it and retries. Then a second install replaces the first.
if [ -z "$kernel" ]; then
  oldTs=$(cat $pidfile)
  call install "$(conf '["100.100.100.1/16"]')"
  [ "$reply" = ok ] || fail "reinstall: $reply"
  grep -q '^\[WG\].* tunnel already exist, uninstalling first$' $log || fail "no uninstall-first line"
  for _ in $(seq 30); do alive "$oldTs" || break; sleep 0.1; done
  alive "$oldTs" && fail "old ts process $oldTs survived the reinstall"
  newTs=$(cat $pidfile)
  [ "$newTs" != "$oldTs" ] && alive "$newTs" || fail "new ts process: $newTs"
  call uninstall
  [ "$reply" = ok ] || fail "uninstall before the dummy link: $reply"
fi
ip link add vy type veth peer name vyq
call install "$(conf '["100.100.100.1/16"]')"
[ "$reply" = ok ] || fail "install over a dummy link: $reply"
grep -q '^\[WG\].* add interface failed, try force delete and retry: tunnel already exist$' $log \
  || fail "no retry line"
[ "$(wg show vy listen-port)" = 51820 ] || fail "after retry: listen port $(wg show vy listen-port)"

# 6. Uninstall ends the ts process, removes the pid file and the interface.
ts=$(cat $pidfile 2>/dev/null || true)
call uninstall
[ "$reply" = ok ] || fail "uninstall: $reply"
no_link || fail "interface left after uninstall"
[ ! -e $pidfile ] || fail "pid file left after uninstall"
if [ -n "$ts" ]; then
  for _ in $(seq 30); do alive "$ts" || break; sleep 0.1; done
  alive "$ts" && fail "ts process $ts survived uninstall"
fi
out=$("$veyra" status 2>&1) || true
[ "$(tail -1 <<<"$out")" = 没有安全网络 ] || fail "status after uninstall: $out"

# 7. Stale pid files: a number naming an unrelated process, or no number.
#    Uninstall drops the file and kills nobody.
sleep 300 &
victim=$!
pids+=("$victim")
for content in "$victim" " $victim
" "garbage"; do
  printf '%s' "$content" >$pidfile
  call uninstall
  [ "$reply" = ok ] || fail "uninstall with pid file '$content': $reply"
  alive "$victim" || fail "pid file '$content' cost process $victim its life"
  [ ! -e $pidfile ] || [ "$content" = garbage ] || fail "stale pid file '$content' kept"
done
grep -q "^\[WG\].* pid file names process $victim which is not the tunnel service, not killing it$" $log \
  || fail "no refusal line"

echo "ok: interface lifecycle"
