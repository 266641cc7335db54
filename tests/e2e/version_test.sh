#!/usr/bin/env bash
# `veyra version` with and without a database.
#
#   host ── unshare -m ── tmpfs over /var/lib and /var/log ── veyra version
#
# Everything the binary writes lands in the private tmpfs mounts, which
# vanish with the namespace.
set -euo pipefail
veyra=$1
make_db=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for a private mount namespace"
  exit 77  # skipped (SKIP_RETURN_CODE)
fi

inside() {
  unshare -m --propagation private bash -euc '
    mount -t tmpfs veyra-lib /var/lib
    mount -t tmpfs veyra-log /var/log
    export VEYRA_ADMIN_PASSWORD="Test-Admin#2026"
    '"$1"
}

fail() { echo "FAIL: $*"; exit 1; }

# 1. No database: the path is printed, the command fails with status 1.
set +e
out=$(inside "$veyra version" 2>/tmp/veyra-e2e-err.$$)
status=$?
err=$(cat /tmp/veyra-e2e-err.$$); rm -f /tmp/veyra-e2e-err.$$
set -e
[ "$status" -eq 1 ] || fail "status $status without database"
[ "$out" = "Database path: /var/lib/Veyra/db/veyra.db" ] || fail "stdout without database: $out"
# The message and the usage line, not the whole help.
[ "$err" = $'Error: stat /var/lib/Veyra/db/veyra.db: no such file or directory\nUsage: veyra version [OPTIONS]' ] \
  || fail "stderr without database: $err"

# 2. With a database: the stored version.
out=$(inside "$make_db >/dev/null && $veyra version")
expected=$'Database path: /var/lib/Veyra/db/veyra.db\nversion: 0.6.1'
[ "$out" = "$expected" ] || fail "with database: $out"

# 3. The version shown is the one stored at creation, not the build's.
out=$(inside "$make_db 0.5.9 >/dev/null && $veyra version | tail -n 1")
[ "$out" = "version: 0.5.9" ] || fail "stored version: $out"

# 4. The log file is created private to its group.
mode=$(inside "$veyra version >/dev/null 2>&1 || true; stat -c %a /var/log/Veyra/veyra.log")
[ "$mode" = "640" ] || fail "log file mode $mode"

echo "ok: version command"
