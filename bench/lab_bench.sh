# Shared start of the lab benchmarks: three servers seeded alike with one
# SQL text, and the first administrator's client c1 at server 1 with its
# tunnel up. Source after setting `name` (the benchmark's name for its
# lines); then call bench_lab_up VEYRA VEYRA_CLIENT SEED_PY: the SQL that
# SEED_PY prints seeds every server, and what it writes to standard error
# is left in $LAB_DIR/seed.err. Prints a SKIP line and exits 0 where the
# lab cannot run; the lab's trap removes everything it made.
#
#   lab bridge 10.213.0.0/24
#     <lab>-s1..s3 10.213.0.1-3   servers, seeded alike
#     <lab>-c1     10.213.0.101   superman at s1, tunnel up, runs the driver

# At the top level: lab.sh declares arrays that a function would make local.
# shellcheck source-path=SCRIPTDIR source=../tests/lab/lab.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tests/lab/lab.sh"

bench_say() { echo "$name bench: $*" >&2; }

# The server's own time: LISTING_BENCH (bench/web) on a database seeded by
# SEED_PY, for KIND users or assets. Needs no root.
bench_in_process() {
  local seed
  seed=$(mktemp /tmp/veyra-listing-seed.XXXXXX)
  if python3 "$3" >"$seed" 2>"$seed.group"; then
    "$1" "$2" "$seed" "$(cat "$seed.group")" 200
  else
    bench_say "seed script failed"
  fi
  rm -f "$seed" "$seed.group"
}

bench_lab_up() {
  if [ "$(id -u)" -ne 0 ]; then echo "$name bench: SKIP (needs root for the lab)"; exit 0; fi
  local tool n others
  for tool in wireguard-go wg sqlite3 python3; do
    command -v "$tool" >/dev/null || { echo "$name bench: SKIP ($tool is not installed)"; exit 0; }
  done
  lab_init "$1"
  case $? in
    0) ;;
    77) echo "$name bench: SKIP (the lab cannot run here)"; exit 0 ;;
    *) exit 1 ;;
  esac
  lab_client_tool "$2" || { echo "$name bench: SKIP (no client tool)"; exit 0; }

  bench_say "starting three servers in lab $LAB_PREFIX"
  lab_cluster_up 3 || { bench_say "the cluster did not come up"; exit 1; }
  for n in 1 2 3; do
    others=$(for i in 1 2 3; do [ "$i" = "$n" ] || printf '%s ' "$i"; done)
    # shellcheck disable=SC2086
    LAB_WAIT=20 lab_wait_online "$n" $others || { bench_say "server $n does not see the others"; exit 1; }
  done
  python3 "$3" >"$LAB_DIR/seed.sql" 2>"$LAB_DIR/seed.err" || { bench_say "seed script failed"; exit 1; }
  for n in 1 2 3; do
    lab_exec "$n" sqlite3 /var/lib/Veyra/db/veyra.db <"$LAB_DIR/seed.sql" || { bench_say "seeding server $n"; exit 1; }
  done
  lab_client c1 101
  lab_client_login c1 1 superman "$LAB_ADMIN_PASSWORD" >/dev/null || { bench_say "login failed"; exit 1; }
  lab_client_up c1 || { bench_say "tunnel failed"; exit 1; }
  lab_client_exec c1 ping -c 1 -w 10 100.100.100.1 >/dev/null || { bench_say "no ping through the tunnel"; exit 1; }
}
