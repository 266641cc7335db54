#!/usr/bin/env bash
# One order for replicated operations, in the lab:
#
#                    bridge br0 10.213.0.0/24 (lab namespace; ebtables there
#                    cuts s1 from s2 and s3 for the partition)
#     ┌──────────┬──────────┬──────────┬─────────┬─────────┐
#   s1 .1      s2 .2      s3 .3      c1 .101   c2 .102   c3 .103
#   c1: superman at s1; c2: adm2 at s2; c3: adm3 at s3 (all administrators)
#
# 1. The three administrators make 30 changes each at once (knock code,
#    mode, users): every server ends with the same log (numbers, methods,
#    digests) and the same state.
# 2. The same with server 3 stopped (SIGSTOP) in the middle and resumed.
# 3. Server 1 cut from 2 and 3: its writes are refused, the majority's go
#    through, and after healing server 1 holds them too.
# 4. Server 3 stopped and removed: a two-server registry, which a cut
#    cannot stop from writing on both sides. The cut forces a divergence
#    (one number, two digests): logged, shown in /cluster/status, and
#    repaired by `veyra repair` on server 2.
#
# usage: sequence_lab_test.sh VEYRA VEYRA_CLIENT
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_test_init "$1" "$2"

fail() {
  echo "FAIL: $*"
  for n in 1 2 3; do echo "--- server $n log"; lab_server_log "$n" | grep -v 'SyncExec' | tail -20; done
  exit 1
}
ok() { echo "ok: $*"; }

DB=/var/lib/Veyra/db/veyra.db
sql() { lab_exec "$1" sqlite3 "$DB" "$2"; }
sm3() { lab_sm3 "$1"; }
# What must agree on every server: the log and the replicated state.
chain_of() { sql "$1" "SELECT id, method, digest FROM config_log ORDER BY id;"; }
state_of() {
  sql "$1" "SELECT id, username, is_admin FROM user ORDER BY id;"
  # The knock code compared as a digest: never printed.
  sm3 "$(lab_knock_code "$1")"
}
# converged [SERVERS]: waits up to 40 s until the servers (1 to 3 unless
# told) hold one log and one state.
converged() {
  local i n servers=${1:-2 3} same
  for i in $(seq 40); do
    same=1
    for n in $servers; do
      { [ "$(chain_of 1)" = "$(chain_of "$n")" ] && [ "$(state_of 1)" = "$(state_of "$n")" ]; } || same=0
    done
    [ "$same" = 1 ] && return 0
    sleep 1
  done
  for n in 1 $servers; do echo "server $n: $(chain_of "$n" | wc -l) rows, last $(chain_of "$n" | tail -1)"; done
  for n in $servers; do diff <(chain_of 1) <(chain_of "$n") | head -5; done
  return 1
}
# status_field SERVER_ID EXPR: EXPR over server SERVER_ID's entry (`s`) in
# /cluster/status as server 1 reports it to c1.
status_field() {
  lab_client_call c1 GET /cluster/status 2>/dev/null |
    lab_json_get "next((str($2) for s in d if s['clusterId'] == $1), '')"
}

lab_cluster_up 3 || fail "cluster did not come up"
for n in 1 2 3; do
  others=$(for i in 1 2 3; do [ "$i" = "$n" ] || printf '%s ' "$i"; done)
  # shellcheck disable=SC2086
  LAB_WAIT=15 lab_wait_online "$n" $others || fail "server $n does not list ${others}online"
done
for c in 1 2 3; do lab_client "c$c" $((100 + c)); done
lab_client_login c1 1 superman "$LAB_ADMIN_PASSWORD" >/dev/null || fail "superman login"
lab_client_up c1 >/dev/null || fail "c1 tunnel"
for a in 2 3; do
  lab_client_call c1 POST /user/add "{\"username\":\"adm$a\",\"password\":\"$(sm3 Adm-Pass-$a)\",\"nickname\":\"adm$a\"}" \
    >/dev/null || fail "add adm$a"
  id=$(sql 1 "SELECT id FROM user WHERE username = 'adm$a';")
  lab_client_call c1 POST /user/edit "{\"id\":\"$id\",\"isAdmin\":true,\"nickname\":\"adm$a\"}" >/dev/null ||
    fail "promote adm$a"
done
converged || fail "administrators not everywhere"
for a in 2 3; do
  lab_client_login "c$a" "$a" "adm$a" "Adm-Pass-$a" >/dev/null || fail "adm$a login at server $a"
  lab_client_up "c$a" >/dev/null || fail "c$a tunnel"
done

# changes CLIENT ROUND COUNT: COUNT changes in turn: knock code, mode, user.
changes() {
  local c=$1 round=$2 count=$3 k failed=0
  for k in $(seq "$count"); do
    case $((k % 3)) in
      0) lab_client_call "$c" POST /conf/knockSecurityCode "{\"code\":\"$(printf 'k%s%s%02d' "${c#c}" "$round" "$k" | cut -c1-5)\"}" ;;
      1) lab_client_call "$c" POST /rule/changeMode '{"mode":"open"}' ;;
      2) lab_client_call "$c" POST /user/add \
           "{\"username\":\"u$c-$round-$k\",\"password\":\"$(sm3 "P-$k")\",\"nickname\":\"n$k\"}" ;;
    esac >/dev/null 2>>"$LAB_DIR/$c.err" || failed=$((failed + 1))
  done
  echo "$failed" >"$LAB_DIR/$c.$round.failed"
}

# --- 1: three administrators at once ----------------------------------------------
rows_before=$(chain_of 1 | wc -l)
# Only the change loops: a bare `wait` would wait for the lab's holders too.
jobs_=()
for c in c1 c2 c3; do changes "$c" 1 30 & jobs_+=($!); done
wait "${jobs_[@]}"
for c in c1 c2 c3; do
  [ "$(cat "$LAB_DIR/$c.1.failed")" = 0 ] || fail "$c: $(cat "$LAB_DIR/$c.1.failed") changes failed: $(tail -3 "$LAB_DIR/$c.err")"
done
converged || fail "logs or state differ after three administrators at once"
# A mode change to the mode in force replicates nothing: knock codes and
# users make the 60 rows.
[ $(( $(chain_of 1 | wc -l) - rows_before )) = 60 ] || fail "expected 60 new rows, got $(( $(chain_of 1 | wc -l) - rows_before ))"
[ -n "$(chain_of 1 | tail -1 | cut -d'|' -f3)" ] || fail "rows carry no digest"
ok "90 concurrent changes (60 logged) through three servers: one log (numbers and digests) and one state everywhere"

# --- 2: server 3 paused in the middle -----------------------------------------------
pids3=$(lab_server_pids 3)
jobs_=()
for c in c1 c2; do changes "$c" 2 20 & jobs_+=($!); done
sleep 4
# shellcheck disable=SC2086
kill -STOP $pids3
sleep 12
# shellcheck disable=SC2086
kill -CONT $pids3
wait "${jobs_[@]}"
converged || fail "server 3 did not converge after its pause"
ok "server 3 paused and resumed during changes: same log and state after catch-up"

# --- 3: partition: server 1 alone ---------------------------------------------------
partition() {  # -A cuts, -D heals; the servers cut from 1 (2 and 3 unless told)
  local op=$1 a b
  for a in ${2:-2 3}; do
    for b in "1 $a" "$a 1"; do
      set -- $b
      ip netns exec "$LAB_PREFIX-br" ebtables "$op" FORWARD -p IPv4 --ip-src "$LAB_NET.$1" --ip-dst "$LAB_NET.$2" -j DROP
    done
  done
}
partition -A || fail "ebtables in the bridge namespace"
sleep 13   # past the 9 s online window
out=$(lab_client_call c1 POST /conf/knockSecurityCode '{"code":"mino1"}' 2>&1) && fail "minority accepted a write"
grep -q '集群多数服务器不在线' <<<"$out" || fail "minority refusal text: $out"
minority_rows=$(chain_of 1 | wc -l)
lab_client_call c2 POST /user/add "{\"username\":\"majority\",\"password\":\"$(sm3 M-1)\",\"nickname\":\"m\"}" \
  >/dev/null || fail "majority write"
[ "$(chain_of 1 | wc -l)" = "$minority_rows" ] || fail "minority log grew"
partition -D
converged || fail "no convergence after healing"
[ -n "$(sql 1 "SELECT id FROM user WHERE username = 'majority';")" ] || fail "majority's user missing at server 1"
ok "partition: the minority refused, the majority's change reached it after healing"

# --- 4: two servers: a forced divergence, detected, shown, repaired -----------------
lab_stop 3
for _ in $(seq 60); do [ "$(status_field 3 "s['online']")" = False ] && break; sleep 0.25; done
[ "$(status_field 3 "s['online']")" = False ] || fail "server 3 still online after it stopped"
lab_client_call c1 POST /conf/server/del '{"clusterId":3}' >/dev/null || fail "removing server 3"
partition -A 2 || fail "ebtables in the bridge namespace"
for _ in $(seq 60); do [ "$(status_field 2 "s['online']")" = False ] && break; sleep 0.25; done
[ "$(status_field 2 "s['online']")" = False ] || fail "server 2 still online at server 1 across the cut"
# Two servers cannot tell a cut from a crash: both sides write, under the
# same next number.
lab_client_call c1 POST /conf/knockSecurityCode '{"code":"div01"}' >/dev/null || fail "write at server 1 across the cut"
# Server 2 may see server 1 (its sequencer) for a moment longer.
for try in $(seq 10); do
  lab_client_call c2 POST /user/add "{\"username\":\"side2\",\"password\":\"$(sm3 S-2)\",\"nickname\":\"s\"}" \
    >"$LAB_DIR/side2.out" 2>&1 && break
  [ "$try" = 10 ] && fail "write at server 2 across the cut: $(cat "$LAB_DIR/side2.out")"
  sleep 1
done
partition -D 2
last1=$(chain_of 1 | tail -1)
last2=$(chain_of 2 | tail -1)
[ "${last1%%|*}" = "${last2%%|*}" ] && [ "$last1" != "$last2" ] || fail "no forced divergence: '$last1' vs '$last2'"
for _ in $(seq 80); do [ "$(status_field 2 "s['configLogDiverged']")" = True ] && break; sleep 0.25; done
[ "$(status_field 2 "s['configLogDivergedAt']")" = "${last1%%|*}" ] ||
  fail "divergence not shown: $(lab_client_call c1 GET /cluster/status 2>&1 | head -c 600)"
lab_server_log 1 | grep -q "配置日志分叉: 服务器 $LAB_NET.2 第 ${last1%%|*} 条" || fail "divergence not logged at server 1"
ok "two servers cut apart both wrote entry ${last1%%|*}: the divergence is logged and shown in /cluster/status"

out=$(lab_exec 2 "$LAB_BIN" repair --from "$LAB_NET.1" 2>&1) && fail "repair ran beside the service"
grep -q "服务正在运行" <<<"$out" || fail "repair beside the service said: $out"
lab_stop 2
out=$(lab_exec 2 "$LAB_BIN" repair --from "$LAB_NET.1" 2>&1) || fail "repair: $out"
grep -q "已从 $LAB_NET.1 重建复制数据" <<<"$out" || fail "repair said: $out"
lab_exec 2 service veyra start >/dev/null 2>&1 || fail "restart of server 2"
converged 2 || fail "server 2 does not hold server 1's log and state after the repair"
[ -z "$(sql 2 "SELECT id FROM user WHERE username = 'side2';")" ] || fail "server 2 kept its side of the divergence"
# The repaired database is there before the restarted service answers
# calls; a write fanned out before then meets a closed port.
for _ in $(seq 120); do lab_exec 2 ss -Hltn 'sport = :51921' | grep -q . && break; sleep 0.25; done
for _ in $(seq 80); do [ "$(status_field 2 "s['online'] and s['active']")" = True ] && break; sleep 0.25; done
lab_client_call c1 POST /user/add "{\"username\":\"after\",\"password\":\"$(sm3 A-1)\",\"nickname\":\"a\"}" \
  >/dev/null || fail "write after the repair"
converged 2 || fail "the write after the repair did not land alike on both"
for _ in $(seq 40); do [ "$(status_field 2 "s['configLogDiverged']")" = False ] && break; sleep 0.25; done
[ "$(status_field 2 "s['configLogDiverged']")" = False ] || fail "divergence still shown after the repair"
ok "repair from server 1: server 2 holds its log and state, and the next write lands alike on both"
