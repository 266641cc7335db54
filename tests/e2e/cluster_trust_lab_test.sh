#!/usr/bin/env bash
# Cluster trust in the lab: codes drawn by install, heartbeats only for
# holders of the code, registry caps, and a forged configuration-log number.
#
#                    bridge br0 10.213.0.0/24 (lab namespace)
#      ┌──────────────┬──────────────┬──────────────┐
#   s1 10.213.0.1  s2 10.213.0.2  s3 10.213.0.3  x 10.213.0.100 (hostile_driver,
#                                                  plain network namespace)
# 1. `install` without --scode on the three: three different 26-character
#    codes, no cluster; 2 and 3 removed and installed again with server 1's
#    code: the three list each other online.
# 2. From x, knowing the data key but not the code: heartbeats sealed the old
#    way (data key, built-in code and the real one) and under a guessed code.
#    x is in no registry, log or white list, cannot call RPC; no log holds a
#    hex dump or the code.
# 3. From x with the code: a registry list of 100 entries is refused; lists
#    of 64 grow every registry by 8 per heartbeat up to the cap of 64; the
#    servers stay connected (ServerStatusHandle lists all three).
# 4. From x with the code: configuration-log number 999999 that x cannot
#    deliver; after the first catch-up pass every server reports active
#    (replicated calls are refused only by servers reporting inactive).
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_test_init "$1"
DRIVER=$(readlink -f "$2")
X="$LAB_PREFIX-x"
XIP=$LAB_NET.100

fail() { echo "FAIL: $*"; for n in 1 2 3; do echo "--- server $n log"; lab_server_log "$n" | tail -20; done; exit 1; }
driver() { ip netns exec "$X" "$DRIVER" "$@"; }
code_of() { sed -n 's/^服务器安全码： //p' "$LAB_DIR/s$1/install.out"; }
# Everything server N wrote (its log and the service's output file), in
# $LAB_DIR/outN (a file: grep -q on a pipe would break it under pipefail).
server_output() {
  { lab_server_log "$1"; cat "$LAB_DIR/s$1/var-log.up/veyra.log" 2>/dev/null; } >"$LAB_DIR/out$1"
  echo "$LAB_DIR/out$1"
}

# --- 1. codes drawn by install -------------------------------------------------
for n in 1 2 3; do lab_server "$n" || fail "server $n namespace"; done
for n in 1 2 3; do
  lab_install "$n" 3 "" || fail "install on server $n: $(cat "$LAB_DIR/s$n/install.out")"
done
c1=$(code_of 1) c2=$(code_of 2) c3=$(code_of 3)
for c in "$c1" "$c2" "$c3"; do
  [[ "$c" =~ ^[A-Za-z0-9]{26}$ ]] || fail "install printed no 26-character code: $(cat "$LAB_DIR"/s*/install.out)"
done
[ "$c1" != "$c2" ] && [ "$c1" != "$c3" ] && [ "$c2" != "$c3" ] || fail "two installs drew the same code"
echo "ok: three installs without --scode drew three different codes"
for n in 2 3; do
  lab_exec "$n" /usr/bin/veyra remove >/dev/null 2>&1
  lab_install "$n" 3 "$c1" || fail "install with server 1's code on server $n"
  [ "$(code_of "$n")" = "$c1" ] || fail "server $n did not keep the given code"
done
for n in 1 2 3; do
  others=$(for i in 1 2 3; do [ "$i" = "$n" ] || printf '%s ' "$i"; done)
  # shellcheck disable=SC2086
  LAB_WAIT=15 lab_wait_online "$n" $others || fail "server $n does not list ${others}online"
done
echo "ok: with server 1's code passed on, the three form a cluster"

lab_netns_add "$X"
lab_wire "$X" 100
export VEYRA_SERVER_CODE

# --- 2. an outsider with the data key only ---------------------------------------
for round in 1 2; do
  VEYRA_SEAL=data VEYRA_SERVER_CODE="" driver peer-heartbeat 9 "$XIP" 0 3 "$LAB_NET".{1,2,3} >/dev/null
  VEYRA_SEAL=data VEYRA_SERVER_CODE=$c1 driver peer-heartbeat 9 "$XIP" 0 3 "$LAB_NET".{1,2,3} >/dev/null
  VEYRA_SERVER_CODE=$c2 driver peer-heartbeat 9 "$XIP" 0 3 "$LAB_NET".{1,2,3} >/dev/null
  sleep 2
done
sleep 3  # a heartbeat round and a catch-up pass
for n in 1 2 3; do
  out=$(server_output "$n")
  grep -q "\"clusterIP\": \"$XIP\"" "$out" && fail "server $n took the outsider's heartbeat"
  lab_exec "$n" ipset list whiteIP >"$LAB_DIR/white$n" 2>&1
  grep -qx "$XIP" "$LAB_DIR/white$n" && fail "server $n white-listed the outsider"
  grep -q 'Received data (hex)' "$out" && fail "server $n dumps heartbeats in hex"
  grep -qF "$c1" "$out" && fail "server $n wrote its security code to a log"
  grep -q '\[err\]Heartbeat report handle' "$out" || fail "server $n did not note the unopened heartbeats"
done
driver rpc-hello "$LAB_NET.1" >/dev/null 2>&1 && fail "the outsider's RPC call was answered"
echo "ok: an outsider with the data key is in no registry, log or white list and gets no RPC answer"

# --- 3. registry caps ---------------------------------------------------------------
VEYRA_SERVER_CODE=$c1 driver peer-heartbeat 9 "$XIP" 0 99 "$LAB_NET".{1,2,3} >/dev/null
sleep 1
for n in 1 2 3; do
  grep -q '\[err\]registry from server 9: 100 offered, 0 added' "$(server_output "$n")" ||
    fail "server $n did not refuse the 100-entry list"
done
for round in $(seq 10); do
  VEYRA_SERVER_CODE=$c1 driver peer-heartbeat 9 "$XIP" 0 63 "$LAB_NET".{1,2,3} >/dev/null
  sleep 0.3
done
VEYRA_SERVER_CODE=$c1 driver listen 7 >"$LAB_DIR/listen-caps.out" 2>&1
for n in 1 2 3; do
  grep -q "^from $n " "$LAB_DIR/listen-caps.out" || fail "no heartbeat of server $n reached x: $(head "$LAB_DIR/listen-caps.out")"
  registry=$(awk -v n="$n" '$1 == "from" && $2 == n { print $8 }' "$LAB_DIR/listen-caps.out" | sort -n | tail -1)
  [ "$registry" = 64 ] || fail "server $n announces $registry registry entries, want the cap of 64"
done
status=$(driver rpc-status "$LAB_NET.1") || fail "ServerStatusHandle from x: $status"
for n in 1 2 3; do
  grep -qw "$LAB_NET.$n" <<<"$status" || fail "server 1 no longer lists server $n online after the caps: $status"
done
echo "ok: a 100-entry list is refused, the registry stops at 64, the cluster stays connected ($status)"

# --- 4. a configuration-log number nobody can deliver ---------------------------------
( for i in $(seq 16); do
    VEYRA_SERVER_CODE=$c1 driver peer-heartbeat 9 "$XIP" 999999 0 "$LAB_NET".{1,2,3} >/dev/null
    sleep 1
  done ) &
forger=$!
sleep 6  # the first catch-up pass on every server has tried x by now
VEYRA_SERVER_CODE=$c1 driver listen 9 >"$LAB_DIR/listen-forged.out" 2>&1
wait "$forger"
for n in 1 2 3; do
  grep -q "^from $n " "$LAB_DIR/listen-forged.out" || fail "no heartbeat of server $n during the forged number"
  grep -q "^from $n active 0" "$LAB_DIR/listen-forged.out" &&
    fail "server $n reported inactive while x announced 999999: $(grep "^from $n" "$LAB_DIR/listen-forged.out" | head -3)"
done
echo "ok: an undeliverable configuration-log number leaves every server active"
