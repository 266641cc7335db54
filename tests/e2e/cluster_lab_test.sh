#!/usr/bin/env bash
# Three servers installed with the real binary in the lab; each must report
# the other two online within 10 s and answer `veyra status`.
#
#                    bridge br0 10.213.0.0/24 (lab namespace)
#          ┌─────────────────┬─────────────────┐
#   s1 10.213.0.1      s2 10.213.0.2      s3 10.213.0.3
#   (each: own network namespace, private /etc, /usr/bin, /var/lib,
#    /var/log overlays and /run tmpfs; `veyra install --id N
#    --servers 1:…,2:…,3:…` starts the service through SysV init)
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=../lab/lab.sh
. "$here/../lab/lab.sh"

lab_test_init "$1"

fail() { echo "FAIL: $*"; for n in 1 2 3; do echo "--- server $n log"; lab_server_log "$n" | tail -30; done; exit 1; }

lab_cluster_up 3 || fail "cluster did not come up"
for n in 1 2 3; do
  grep -qx '安装成功' "$LAB_DIR/s$n/install.out" || fail "server $n install report: $(cat "$LAB_DIR/s$n/install.out")"
done
for n in 1 2 3; do
  others=$(for i in 1 2 3; do [ "$i" = "$n" ] || printf '%s ' "$i"; done)
  # shellcheck disable=SC2086
  LAB_WAIT=10 lab_wait_online "$n" $others || fail "server $n does not list ${others}online"
done
for n in 1 2 3; do
  out=$(lab_exec "$n" /usr/bin/veyra status 2>&1) || fail "status on server $n: $out"
  grep -q '\[interface\]:' <<<"$out" || fail "status on server $n shows no interface: $out"
done
echo "ok: three-server cluster in the lab"
