#!/usr/bin/env bash
# What a newcomer sees: the help of every command names the program in its
# usage line, and `veyra-client` answers usage errors with status 2. Help
# output only; nothing here opens a database or needs root.
set -uo pipefail
veyra=$1
client=$2

fail() { echo "FAIL: $*"; exit 1; }

# Every usage line, of the root and of each command, starts with the path
# a person types.
for cmd in "" install remove status version help completion "completion bash"; do
  # shellcheck disable=SC2086
  out=$("$veyra" $cmd --help 2>&1) || fail "veyra $cmd --help: status $?"
  usage=$(grep '^Usage:' <<<"$out")
  [ "$(wc -l <<<"$usage")" -eq 1 ] || fail "veyra $cmd --help: usage lines: $usage"
  case "$usage" in
    "Usage: veyra${cmd:+ $cmd}"|"Usage: veyra${cmd:+ $cmd} "*) ;;
    *) fail "veyra $cmd --help: $usage" ;;
  esac
done
out=$("$veyra" help install) || fail "veyra help install: status $?"
grep -q '^Usage: veyra install ' <<<"$out" || fail "veyra help install: $out"
# The hidden command stays out of the listing.
"$veyra" --help | grep -q '^  ts ' && fail "ts is listed"

# A failed pre-step of veyra: its message, then the usage line.
err=$("$veyra" install a b 2>&1 >/dev/null)
[ $? -eq 1 ] || fail "veyra install a b: status"
[ "$(head -n 2 <<<"$err")" = $'Error: accepts at most 1 arg(s), received 2\nUsage: veyra install [OPTIONS] [...]' ] \
  || fail "veyra install a b: $err"

# veyra-client: help is a success, every usage error exits 2 with a message.
"$client" --help >/dev/null || fail "veyra-client --help: status $?"
"$client" call --help >/dev/null || fail "veyra-client call --help: status $?"
while IFS= read -r args; do
  # shellcheck disable=SC2086
  err=$("$client" $args 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 2 ] || fail "veyra-client $args: status $status"
  [ -n "$err" ] || fail "veyra-client $args: no message"
done <<'CASES'

no-such-command
login --server 127.0.0.1
call GET
knock --server 127.0.0.1 --port notanumber
users --bogus
reach
reach --user a --asset b
CASES

echo "ok: command-line usage"
