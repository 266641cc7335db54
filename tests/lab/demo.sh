#!/usr/bin/env bash
# `make demo`: three servers in the lab form a cluster; each lists the
# others online and shows `veyra status`. Runs until Ctrl-C (or for
# DEMO_SECONDS when set), then tears everything down.
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
# shellcheck source=lab.sh
. "$here/lab.sh"

lab_init "$1" || exit $?
echo "== three servers on bridge $LAB_NET.0/24 (lab $LAB_PREFIX, files in $LAB_DIR)"
lab_cluster_up 3 || exit $?
for n in 1 2 3; do
  others=$(for i in 1 2 3; do [ "$i" = "$n" ] || printf '%s ' "$i"; done)
  # shellcheck disable=SC2086
  if LAB_WAIT=15 lab_wait_online "$n" $others; then
    echo "== server $n ($(lab_ip "$n")) lists servers ${others}online"
  else
    echo "== server $n did not list all others online; its log:"
    lab_server_log "$n" | tail -20
    exit 1
  fi
done
for n in 1 2 3; do
  echo "== veyra status on server $n"
  lab_exec "$n" /usr/bin/veyra status
done
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  echo "== cluster running; press Ctrl-C to stop"
  while :; do sleep 1; done
fi
