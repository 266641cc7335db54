#!/usr/bin/env bash
# The SysV init script for real, through the host's `service` command.
#
#   host ── unshare -m ── tmpfs over /etc/init.d, /etc/rc0.d … /etc/rc6.d,
#                         /var/run, /var/log
#                         └─ /etc/init.d/veyra starting a stand-in program
#                            that notes SIGTERM in a file of ours
#
# The host's own init scripts, links, pid files and logs stay untouched.
set -euo pipefail
driver=$1

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for a private mount namespace"
  exit 77  # skipped (SKIP_RETURN_CODE)
fi
if ! command -v service >/dev/null; then
  echo "SKIP: no service command"
  exit 77  # skipped (SKIP_RETURN_CODE)
fi
if [ -d /run/systemd/system ]; then
  # `service` would hand the job to systemd instead of the script.
  echo "SKIP: systemd is running here"
  exit 77  # skipped (SKIP_RETURN_CODE)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The init script passes none of our environment on: the mark path is
# written into the stand-in itself.
cat > "$work/stand-in" <<STANDIN
#!/bin/bash
trap 'echo "stopped by TERM" > "$work/mark"; exit 0' TERM
echo "stand-in running"
while :; do sleep 0.1; done
STANDIN
chmod 755 "$work/stand-in"

unshare -m --propagation private env DRIVER="$driver" WORK="$work" bash -euo pipefail -c '
  mount -t tmpfs veyra-initd /etc/init.d
  for n in 0 1 2 3 4 5 6; do
    if [ -d /etc/rc$n.d ]; then mount -t tmpfs veyra-rc$n /etc/rc$n.d; fi
  done
  mount -t tmpfs veyra-run /var/run
  mount -t tmpfs veyra-log /var/log
  # A failed check must not leave the stand-in running.
  trap '"'"'[ -s /var/run/veyra.pid ] && kill "$(cat /var/run/veyra.pid)" 2>/dev/null || true'"'"' EXIT
  fail() { echo "FAIL: $*"; exit 1; }
  # Running, not merely unreaped: our init here may leave zombies about.
  alive() {
    local state
    state=$(sed -e "s/^.*) //" -e "s/ .*//" /proc/$1/stat 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
  }

  "$DRIVER" install "$WORK/stand-in"
  [ "$(stat -c %a /etc/init.d/veyra)" = 755 ] || fail "script mode"
  if [ -d /etc/rc2.d ]; then
    [ "$(readlink /etc/rc2.d/S50veyra)" = /etc/init.d/veyra ] || fail "start link"
    [ "$(readlink /etc/rc0.d/K02veyra)" = /etc/init.d/veyra ] || fail "kill link"
  fi
  out=$("$DRIVER" install "$WORK/stand-in" 2>&1) && fail "second install succeeded"
  [ "$out" = "Init already exists: /etc/init.d/veyra" ] || fail "second install: $out"

  "$DRIVER" start "$WORK/stand-in"
  pid=$(cat /var/run/veyra.pid)
  [ -n "$pid" ] && alive "$pid" || fail "not running after start"
  [ "$(service veyra status)" = Running ] || fail "status while running"
  [ "$(service veyra start)" = "Already started" ] || fail "second start"
  [ "$(cat /var/run/veyra.pid)" = "$pid" ] || fail "second start replaced the pid"
  grep -q "stand-in running" /var/log/veyra.log || fail "stdout not in /var/log/veyra.log"

  "$DRIVER" stop "$WORK/stand-in"
  for i in $(seq 20); do alive "$pid" || break; sleep 0.1; done
  alive "$pid" && fail "still running after stop"
  [ ! -e /var/run/veyra.pid ] || fail "pid file left after stop"
  [ "$(cat "$WORK/mark")" = "stopped by TERM" ] || fail "stand-in did not get SIGTERM"
  set +e
  out=$(service veyra status); rc=$?
  [ "$out" = Stopped ] && [ $rc -eq 1 ] || fail "status when stopped: $out ($rc)"
  out=$(service veyra stop); rc=$?
  [ "$out" = "Not running" ] && [ $rc -eq 0 ] || fail "stop when stopped: $out ($rc)"
  out=$(/etc/init.d/veyra bogus); rc=$?
  [ "$out" = "Usage: /etc/init.d/veyra {start|stop|restart|status}" ] && [ $rc -eq 1 ] || fail "usage: $out ($rc)"
  set -e

  service veyra start >/dev/null
  first=$(cat /var/run/veyra.pid)
  service veyra restart >/dev/null
  second=$(cat /var/run/veyra.pid)
  [ "$first" != "$second" ] && alive "$second" || fail "restart"
  alive "$first" && fail "restart left the old process"
  service veyra stop >/dev/null

  "$DRIVER" uninstall "$WORK/stand-in"
  [ ! -e /etc/init.d/veyra ] || fail "script left after uninstall"
  if [ -d /etc/rc2.d ]; then
    [ -L /etc/rc2.d/S50veyra ] || fail "uninstall removed the links"
  fi
'
echo "ok: SysV init script"
