#!/usr/bin/env bash
# The user-space tunnel process "veyra ts", started the way the service
# starts it: TUN device on descriptor 3, listening configuration socket on 4.
#
#   host ── unshare -m -n ── tmpfs over /run, /var/lib, /var/log
#            ├─ veyra_make_db                       database to open
#            └─ wg_device_driver spawn-ts (parent) ── veyra ts (child)
#                                                     TUN vy, /run/wireguard/vy.sock
#
# Rounds: the parent dies (child follows within about a second, pid file
# stays); SIGTERM to the child (exit 0, pid file removed); the interface is
# deleted (the child stops by itself, exit 0).
set -euo pipefail
veyra=$1
make_db=$2
driver=$3
here=$(dirname "$(readlink -f "$0")")
# shellcheck source-path=SCRIPTDIR source=private_ns.sh
. "$here/private_ns.sh"

private_ns_require ""
private_ns_enter --net "$@"
private_ns_server_dirs "$make_db"

umask 077
work=$(mktemp -d)
parent=
child=
cleanup() {
  [ -n "$child" ] && kill -9 "$child" 2>/dev/null || true
  [ -n "$parent" ] && kill -9 "$parent" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- log"; cat /var/log/Veyra/veyra.log 2>/dev/null || true
  echo "--- driver stderr"; cat "$work/err" 2>/dev/null || true
  exit 1
}

# A process that has ended but not been reaped counts as gone.
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

pidfile=/var/run/veyra_user.pid

# The number of "listen" lines the children have logged so far.
listens() { grep -c '^\[WG\].* listen$' /var/log/Veyra/veyra.log 2>/dev/null || true; }

start() {
  local before
  before=$(listens)
  : >"$work/out"
  "$driver" spawn-ts "$veyra" vy >"$work/out" 2>"$work/err" &
  parent=$!
  for _ in $(seq 50); do grep -q '^child ' "$work/out" && break; sleep 0.1; done
  child=$(sed -n 's/^child //p' "$work/out")
  [ -n "$child" ] || fail "no child started"
  for _ in $(seq 50); do [ "$(cat $pidfile 2>/dev/null)" = "$child" ] && break; sleep 0.1; done
  [ "$(cat $pidfile 2>/dev/null)" = "$child" ] || fail "pid file holds '$(cat $pidfile 2>/dev/null)', child is $child"
  [ "$(stat -c %a $pidfile)" = 644 ] || fail "pid file mode $(stat -c %a $pidfile)"
  # Serving: this child has its device and configuration socket.
  for _ in $(seq 50); do [ "$(listens)" -gt "$before" ] && break; sleep 0.1; done
  [ "$(listens)" -gt "$before" ] || fail "child never logged listen"
}

# 1. The configuration socket of the child answers wg, and the log says so.
start
wg genkey >"$work/key"
wg set vy private-key "$work/key" listen-port 51830 || fail "wg set"
[ "$(wg show vy listen-port)" = 51830 ] || fail "listen port $(wg show vy listen-port)"
[ "$(wg show vy public-key)" = "$(wg pubkey <"$work/key")" ] || fail "public key"
grep -q '^\[WG\].* Start tunnel service for: vy$' /var/log/Veyra/veyra.log || fail "no start line"
grep -q '^\[WG\].* listen$' /var/log/Veyra/veyra.log || fail "no listen line"

# 2. The parent dies: the child ends within about a second, the pid file stays.
kill -9 "$parent"
wait "$parent" 2>/dev/null || true
gone=
for _ in $(seq 25); do alive "$child" || { gone=1; break; }; sleep 0.1; done
[ -n "$gone" ] || fail "child $child still alive 2.5 s after its parent"
grep -q "^Parent process $parent exited, veyra_user exiting$" "$work/err" || fail "no parent-watch line"
[ "$(cat $pidfile)" = "$child" ] || fail "pid file was cleaned on parent exit"
ip link delete dev vy 2>/dev/null || true
rm -f /run/wireguard/vy.sock

# 3. SIGTERM: exit 0, pid file removed, the signal line logged.
start
kill -TERM "$child"
for _ in $(seq 50); do grep -q '^exit ' "$work/out" && break; sleep 0.1; done
[ "$(sed -n 's/^exit //p' "$work/out")" = 0 ] || fail "exit after SIGTERM: $(cat "$work/out")"
[ ! -e $pidfile ] || fail "pid file left after SIGTERM"
grep -q '^\[WG\].* veyra_user received termination signal$' /var/log/Veyra/veyra.log || fail "no signal line"
grep -q '^\[WG\].* pid file cleaned up$' /var/log/Veyra/veyra.log || fail "no clean-up line"
wait "$parent" 2>/dev/null || true
ip link delete dev vy 2>/dev/null || true
rm -f /run/wireguard/vy.sock

# 4. The interface goes away: the device closes and the child stops itself.
start
ip link delete dev vy
for _ in $(seq 50); do grep -q '^exit ' "$work/out" && break; sleep 0.1; done
[ "$(sed -n 's/^exit //p' "$work/out")" = 0 ] || fail "exit after interface deletion: $(cat "$work/out")"
grep -q '^\[WG\].* clean up and stop$' /var/log/Veyra/veyra.log || fail "no stop line"
[ ! -e $pidfile ] || fail "pid file left after the device closed"
wait "$parent" 2>/dev/null || true
child=

echo "ok: ts process"
