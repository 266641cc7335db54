# shellcheck shell=bash
# Private namespaces for the scripts that run our programs as root (end-to-
# end tests and the WireGuard bench). The programs use fixed paths
# (/run/wireguard, /var/run, /var/lib/Veyra, /var/log/Veyra), so each script
# runs in a mount namespace of its own with a tmpfs over them, and the
# machine's own files stay untouched; the namespace, and everything mounted
# in it, ends with the script. Source this file from bash; nothing runs until
# a function is called.

# private_ns_require PREFIX TOOL...: unless the script runs as root and every
# TOOL is installed, prints PREFIX and why it is skipped, and ends it with
# status $private_ns_skip_status: 77 unless the caller chose another, the
# status ctest reports as skipped (SKIP_RETURN_CODE of the e2e tests).
private_ns_skip_status=${private_ns_skip_status:-77}
private_ns_require() {
  local prefix=$1 tool
  shift
  if [ "$(id -u)" -ne 0 ]; then
    echo "${prefix}SKIP: needs root for private namespaces"
    exit "$private_ns_skip_status"
  fi
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "${prefix}SKIP: $tool is not installed"; exit "$private_ns_skip_status"; }
  done
  if ! unshare --mount --net true 2>/dev/null; then
    echo "${prefix}SKIP: no mount or network namespaces here"
    exit "$private_ns_skip_status"
  fi
}

# private_ns_enter [--net] ARG...: on the first call, runs the calling script
# again with ARG... in a new mount namespace (with --net, a new network
# namespace too) and does not return. In that second run it mounts a tmpfs
# over /run and, with --net, brings loopback up. Call it with "$@" before
# anything that a trap would have to undo.
private_ns_enter() {
  local unshare_net=()
  if [ "${1:-}" = --net ]; then
    unshare_net=(--net)
    shift
  fi
  if [ -z "${VEYRA_IN_PRIVATE_NS:-}" ]; then
    VEYRA_IN_PRIVATE_NS=1 exec unshare --mount "${unshare_net[@]}" --propagation private bash "$0" "$@"
  fi
  mount -t tmpfs veyra-run /run
  if [ "${#unshare_net[@]}" -gt 0 ]; then ip link set up dev lo; fi
}

# private_ns_server_dirs MAKE_DB: a tmpfs over /var/lib and /var/log, and in
# it the service's database made by MAKE_DB, whose first administrator gets
# the password exported here as VEYRA_ADMIN_PASSWORD.
private_ns_server_dirs() {
  mount -t tmpfs veyra-lib /var/lib
  mount -t tmpfs veyra-log /var/log
  export VEYRA_ADMIN_PASSWORD="Test-Admin#2026"
  "$1" >/dev/null
}

# private_ns_stop PID...: ends the given processes (the script's own
# children, by pid) and reaps them. Meant for EXIT traps: it never fails.
private_ns_stop() {
  local p
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

# private_ns_scratch NETNS...: for a script that starts programs in network
# namespaces of its own: umask 077, $work a fresh private directory, and
# $pids for the pids of the programs it starts. On exit those programs are
# ended (by pid: nothing else), the namespaces NETNS... deleted and $work
# removed. Installs the EXIT trap; call it after private_ns_enter.
private_ns_scratch() {
  umask 077
  work=$(mktemp -d)
  pids=()
  private_ns_netns=("$@")
  trap private_ns_cleanup EXIT
}

private_ns_cleanup() {
  local ns
  private_ns_stop "${pids[@]}"
  for ns in "${private_ns_netns[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
