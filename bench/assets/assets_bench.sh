#!/usr/bin/env bash
# The asset routes of a three-server lab with 1,000 assets in 100 groups
# (three levels) and 2,000 accounts: p50/p99 of listing every asset with
# its groups and accounts (POST /asset for group "0") and of the group tree
# with the web rules (GET /asset/group), each beside the p99 of a trivial
# route on the same server. Measured from the first administrator's client
# through its tunnel. Prints the figures; nothing is asserted.
#
# The in-process share (LISTING_BENCH, no root needed) is printed first.
#
# Usage: assets_bench.sh VEYRA_BINARY VEYRA_CLIENT LISTING_BENCH [ROUNDS]
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
rounds=${4:-300}
name=assets
# shellcheck source=../lab_bench.sh
. "$here/../lab_bench.sh"
seed=$(mktemp /tmp/veyra-assets-seed.XXXXXX)
python3 "$here/seed.py" >"$seed" 2>/dev/null && "$3" "$seed" 200
rm -f "$seed"
bench_lab_up "$1" "$2" "$here/seed.py"
echo "assets bench: 1,000 assets in 100 groups, 2,000 accounts, $rounds rounds per route, from a tunnel client"
lab_client_exec c1 python3 "$here/assets_bench.py" 100.100.100.1 "$(cat "$LAB_DIR/seed.err")" "$rounds"
