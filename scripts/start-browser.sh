#!/usr/bin/env bash
# Starts the headless Chromium that the server's web auto-login drives,
# beside the server (the server never starts it). Run it on every server
# host, for example from the init system, before users open auto-login
# pages:
#
#   scripts/start-browser.sh            # foreground; Ctrl-C stops it
#   scripts/start-browser.sh --daemon   # background; prints the pid
#
# The DevTools port accepts commands from anyone who can connect, with no
# authentication: whoever reaches it can read every page the browser has
# open, passwords typed into login forms included. It is therefore bound
# to 127.0.0.1 only, where the server (and nobody off the host) reaches it.
# Never change the address to 0.0.0.0 or publish the port.
set -euo pipefail

port=${VEYRA_BROWSER_PORT:-9222}
data_dir=${VEYRA_BROWSER_DATA:-/var/lib/Veyra/browser}
browser=${VEYRA_BROWSER:-$(command -v chromium || true)}

if [ -z "$browser" ]; then
  echo "start-browser: chromium not found; install it with" \
       "apt-get install --no-install-recommends chromium" >&2
  exit 1
fi
mkdir -p "$data_dir"
chmod 700 "$data_dir"

args=(
  --headless=new
  --remote-debugging-address=127.0.0.1
  --remote-debugging-port="$port"
  --user-data-dir="$data_dir"
  --disable-background-networking
  --disable-component-update
  --disable-sync
  --no-first-run
  --no-default-browser-check
  --disable-gpu
)
# Chromium's sandbox needs an unprivileged user; as root it refuses to run
# unless told to go without.
[ "$(id -u)" -eq 0 ] && args+=(--no-sandbox)

if [ "${1:-}" = "--daemon" ]; then
  nohup "$browser" "${args[@]}" about:blank >/dev/null 2>&1 &
  echo $!
else
  exec "$browser" "${args[@]}" about:blank
fi
