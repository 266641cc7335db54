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
# Waits up to 40 s until servers 1 to 3 hold one log and one state.
converged() {
  local i
  for i in $(seq 40); do
    if [ "$(chain_of 1)" = "$(chain_of 2)" ] && [ "$(chain_of 1)" = "$(chain_of 3)" ] &&
       [ "$(state_of 1)" = "$(state_of 2)" ] && [ "$(state_of 1)" = "$(state_of 3)" ]; then
      return 0
    fi
    sleep 1
  done
  for n in 1 2 3; do echo "server $n: $(chain_of "$n" | wc -l) rows, last $(chain_of "$n" | tail -1)"; done
  diff <(chain_of 1) <(chain_of 2) | head -5
  diff <(chain_of 1) <(chain_of 3) | head -5
  return 1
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
partition() {  # -A cuts, -D heals
  local op=$1 a b
  for a in 2 3; do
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
