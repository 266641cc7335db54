#!/usr/bin/env bash
# The user routes with 1,000 users in 100 groups (three levels): p50/p99 of
# listing all users, the group tree and one group's users, without and with
# "Accept-Encoding: gzip", and of one replicated UserAdd across three
# servers, each beside the p99 of a trivial route on the same server.
# First the server's own time (LISTING_BENCH, in process, no root needed),
# then from the first administrator's client through its tunnel in a
# three-server lab. Prints the figures and the load average; nothing is
# asserted.
#
# Usage: users_bench.sh VEYRA_BINARY VEYRA_CLIENT LISTING_BENCH [ROUNDS] [ADDS]
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
rounds=${4:-150}
adds=${5:-40}
name=users
# shellcheck source=../lab_bench.sh
. "$here/../lab_bench.sh"
echo "users bench: 1,000 users in 100 groups; load average $(cut -d' ' -f1-3 /proc/loadavg)"
bench_in_process "$3" users "$here/seed.py"
bench_lab_up "$1" "$2" "$here/seed.py"
group=$(cat "$LAB_DIR/seed.err")
echo "users bench: $rounds reads per route and form, $adds adds, from a tunnel client"
lab_client_exec c1 python3 "$here/users_bench.py" 100.100.100.1 "$group" "$rounds" "$adds"
echo "users bench: load average $(cut -d' ' -f1-3 /proc/loadavg)"
