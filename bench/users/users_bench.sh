#!/usr/bin/env bash
# The user routes of a three-server lab with 1,000 users in 100 groups
# (three levels): p50/p99 of listing all users, the group tree and one
# group's users, and of one replicated UserAdd across the three servers,
# each beside the p99 of a trivial route on the same server. Measured from
# the first administrator's client through its tunnel. Prints the figures;
# nothing is asserted. The lab's trap removes everything it made.
#
#   lab bridge 10.213.0.0/24
#     <lab>-s1..s3 10.213.0.1-3   servers, seeded alike
#     <lab>-c1     10.213.0.101   superman at s1, tunnel up, runs the driver
#
# Usage: users_bench.sh VEYRA_BINARY VEYRA_CLIENT [ROUNDS] [ADDS]
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
rounds=${3:-300}
adds=${4:-60}

say() { echo "users bench: $*" >&2; }
if [ "$(id -u)" -ne 0 ]; then echo "users bench: SKIP (needs root for the lab)"; exit 0; fi
for tool in wireguard-go wg sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "users bench: SKIP ($tool is not installed)"; exit 0; }
done

# shellcheck source-path=SCRIPTDIR source=../../tests/lab/lab.sh
. "$here/../../tests/lab/lab.sh"
lab_init "$1"
case $? in
  0) ;;
  77) echo "users bench: SKIP (the lab cannot run here)"; exit 0 ;;
  *) exit 1 ;;
esac
lab_client_tool "$2" || { echo "users bench: SKIP (no client tool)"; exit 0; }

say "starting three servers in lab $LAB_PREFIX"
lab_cluster_up 3 || { say "the cluster did not come up"; exit 1; }
for n in 1 2 3; do
  others=$(for i in 1 2 3; do [ "$i" = "$n" ] || printf '%s ' "$i"; done)
  # shellcheck disable=SC2086
  LAB_WAIT=20 lab_wait_online "$n" $others || { say "server $n does not see the others"; exit 1; }
done
python3 "$here/seed.py" >"$LAB_DIR/seed.sql" 2>"$LAB_DIR/group"
for n in 1 2 3; do
  lab_exec "$n" sqlite3 /var/lib/Veyra/db/veyra.db <"$LAB_DIR/seed.sql" || { say "seeding server $n"; exit 1; }
done
lab_client c1 101
lab_client_login c1 1 superman "$LAB_ADMIN_PASSWORD" >/dev/null || { say "login failed"; exit 1; }
lab_client_up c1 || { say "tunnel failed"; exit 1; }
lab_client_exec c1 ping -c 1 -w 10 100.100.100.1 >/dev/null || { say "no ping through the tunnel"; exit 1; }
# The administrator table learns of the seeded rows at the first user change;
# superman is in it from the start.
echo "users bench: 1,000 users in 100 groups, $rounds reads and $adds adds per route, from a tunnel client"
lab_client_exec c1 python3 "$here/users_bench.py" 100.100.100.1 "$(cat "$LAB_DIR/group")" "$rounds" "$adds"
