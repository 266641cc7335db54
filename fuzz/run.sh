#!/usr/bin/env bash
# Runs every fuzz target for FUZZ_SECONDS (60 by default) from a scratch
# copy of its checked-in seeds, so the inputs a run discovers never grow
# fuzz/corpus. Prints one line per target with the executions and the
# crashes found, keeps each crashing input under <build>/fuzz-artifacts and
# exits non-zero when any target crashed.
#   fuzz/run.sh <fuzz build directory> [target...]
set -uo pipefail

build=${1:?usage: fuzz/run.sh <fuzz build directory> [target...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
seconds=${FUZZ_SECONDS:-60}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(frame msgpack knock heartbeat uapi bind json)
fi

artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Symbolized stacks when a symbolizer is installed; the runtimes look for
# one of their own version otherwise.
if symbolizer=$(command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH=$symbolizer
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=0
printf '%-16s %12s %8s  %s\n' target executions crashes reproducer
for name in "${targets[@]}"; do
  exe=$build/fuzz/fuzz_$name
  if [ ! -x "$exe" ]; then
    echo "fuzz: $exe is missing; build the veyra_fuzz target first" >&2
    exit 2
  fi
  corpus=$scratch/$name
  mkdir -p "$corpus"
  cp "$here/corpus/$name/"* "$corpus/"
  log=$artifacts/$name.log
  "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$name-" "$corpus" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  crashes=0
  reproducer=
  if [ $status -ne 0 ]; then
    crashes=1
    failed=1
    reproducer=$(sed -n "s/.*Test unit written to //p" "$log" | tail -1)
    [ -n "$reproducer" ] || reproducer="see $log"
  fi
  printf '%-16s %12s %8s  %s\n' "fuzz_$name" "${runs:-?}" "$crashes" "$reproducer"
done
exit $failed
