#!/usr/bin/env bash
# The asset routes with 1,000 assets in 100 groups (three levels) and 2,000
# accounts: p50/p99 of listing every asset with its groups and accounts
# (POST /asset for group "0") and of the group tree with the web rules
# (GET /asset/group), without and with "Accept-Encoding: gzip", each beside
# the p99 of a trivial route on the same server. First the server's own
# time (LISTING_BENCH, in process, no root needed), then from the first
# administrator's client through its tunnel in a three-server lab. Prints
# the figures and the load average; nothing is asserted.
#
# Usage: assets_bench.sh VEYRA_BINARY VEYRA_CLIENT LISTING_BENCH [ROUNDS]
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
rounds=${4:-150}
name=assets
# shellcheck source=../lab_bench.sh
. "$here/../lab_bench.sh"
echo "assets bench: 1,000 assets in 100 groups, 2,000 accounts; load average $(cut -d' ' -f1-3 /proc/loadavg)"
bench_in_process "$3" assets "$here/seed.py"
bench_lab_up "$1" "$2" "$here/seed.py"
echo "assets bench: $rounds rounds per route and form, from a tunnel client"
lab_client_exec c1 python3 "$here/assets_bench.py" 100.100.100.1 "$(cat "$LAB_DIR/seed.err")" "$rounds"
echo "assets bench: load average $(cut -d' ' -f1-3 /proc/loadavg)"
