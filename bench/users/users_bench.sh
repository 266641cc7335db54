#!/usr/bin/env bash
# The user routes of a three-server lab with 1,000 users in 100 groups
# (three levels): p50/p99 of listing all users, the group tree and one
# group's users, and of one replicated UserAdd across the three servers,
# each beside the p99 of a trivial route on the same server. Measured from
# the first administrator's client through its tunnel. Prints the figures;
# nothing is asserted.
#
# Usage: users_bench.sh VEYRA_BINARY VEYRA_CLIENT [ROUNDS] [ADDS]
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
rounds=${3:-300}
adds=${4:-60}
name=users
# shellcheck source=../lab_bench.sh
. "$here/../lab_bench.sh"
bench_lab_up "$1" "$2" "$here/seed.py"
group=$(cat "$LAB_DIR/seed.err")
# The administrator table learns of the seeded rows at the first user change;
# superman is in it from the start.
echo "users bench: 1,000 users in 100 groups, $rounds reads and $adds adds per route, from a tunnel client"
lab_client_exec c1 python3 "$here/users_bench.py" 100.100.100.1 "$group" "$rounds" "$adds"
