#!/usr/bin/env bash
# Client login against one server in the lab: logins per second and
# latency with 16 clients at once (each its own user), the same route
# answering an empty object under the same load, and the time from a login
# reply to the first ping through the tunnel. Prints the figures; nothing
# is asserted. The lab's trap removes the server, the client and every
# process they started when this script ends.
#
#   lab bridge 10.213.0.0/24
#     <lab>-s1 10.213.0.1   server (installed, open mode), bench users seeded
#     <lab>-c1 10.213.0.101 the driver: 16 workers, then wireguard-go rounds
#
# Usage: login_bench.sh VEYRA_BINARY LOGIN_BENCH_DRIVER [SECONDS] [CLIENTS]
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
veyra=$1
driver=$(readlink -f "$2")
seconds=${3:-10}
clients=${4:-16}
rounds=5

say() { echo "login bench: $*" >&2; }

if [ "$(id -u)" -ne 0 ]; then echo "login bench: SKIP (needs root for the lab)"; exit 0; fi
[ -x "$driver" ] || { echo "login bench: SKIP (no driver at $2)"; exit 0; }
for tool in wireguard-go wg ip; do
  if ! command -v "$tool" >/dev/null; then
    say "$tool is not installed: the tunnel rounds are left out"
    rounds=0
  fi
done

# shellcheck source-path=SCRIPTDIR source=../../tests/lab/lab.sh
. "$here/../../tests/lab/lab.sh"
lab_init "$veyra"
case $? in
  0) ;;
  77) echo "login bench: SKIP (the lab cannot run here)"; exit 0 ;;
  *) exit 1 ;;
esac

say "starting one server in lab $LAB_PREFIX"
lab_cluster_up 1 || { say "the server did not come up"; exit 1; }

# The bench users' password: fresh per run, passed in the environment only.
VEYRA_BENCH_PASSWORD=$(head -c 18 /dev/urandom | base64)
export VEYRA_BENCH_PASSWORD
say "seeding $clients users into the server's database"
lab_exec 1 "$driver" seed --db /var/lib/Veyra/db/veyra.db --users "$clients" || exit 1

lab_client c1 101
mkdir -p "$LAB_DIR/c1"
lab_client_exec c1 "$driver" run --server "$(lab_ip 1)" --users "$clients" --seconds "$seconds" \
  --rounds "$rounds" --dir "$LAB_DIR/c1" --ifname "$(lab_client_ifname c1)"
status=$?
# Each login changes the server's WireGuard device, so its kind shapes the figures.
if [ -n "$(lab_exec 1 ip -o link show type wireguard 2>/dev/null)" ]; then
  echo "  server's WireGuard device: kernel module"
else
  echo "  server's WireGuard device: user space (veyra ts)"
fi
exit "$status"
