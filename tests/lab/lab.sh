# shellcheck shell=bash
# The lab: several servers, clients and assets on one machine, each in a
# network namespace of its own, all torn down on exit. Source this file from
# bash (tests, the demo, benchmarks); it defines lab_* functions and nothing
# runs until they are called.
#
#                     lab namespace <lab>-br
#                 ┌──────── bridge br0 10.213.0.254/24 ────────┐
#                 │              │               │             │
#   <lab>-s1 eth0 10.213.0.1   <lab>-s2 …2   <lab>-s3 …3   <lab>-c1 10.213.0.101
#     └─ veth a0 ── <lab>-a1 eth0 10.214.1.2 (an asset behind server 1)
#
# Every server runs under a holder process: `ip netns exec NS unshare -m`
# with private overlays on /etc (so /etc/veyra, /etc/sysctl.conf and the
# init scripts are its own), /usr/bin (the installed executable), /var/lib
# and /var/log, and a tmpfs on /run (= /var/run: pid files, configuration
# sockets). Overlays rather than bind mounts because the product's
# directories need not exist on the host, and making mount points there
# would already change it. Commands reach a server with nsenter into the
# holder's mount and network namespaces, so the real binary runs unchanged
# and netfilter, ipsets, sysctls and TUN devices are the server's own.
#
# Teardown (installed as an EXIT/INT/TERM trap by lab_init) stops each
# server's service, ends the processes living in that server's private
# mount namespace by pid, ends the holders, and deletes only the namespaces
# this lab created; nothing else on the machine is touched.

LAB_NET=10.213.0
LAB_ASSET_NET=10.214
LAB_PREFIX=""
LAB_DIR=""
LAB_BIN=""
declare -a LAB_NAMESPACES=()
declare -A LAB_HOLDER=()   # server number -> holder pid
declare -A LAB_MNT=()      # server number -> its mount namespace ("mnt:[inode]")
declare -A LAB_STARTED=()  # server number -> pid of a daemon started directly
LAB_CLIENT_TOOL=""
declare -A LAB_CLIENT_SERVER=()  # client name -> number of the server it logged into
# The first administrator ("superman") of every server lab_install makes.
LAB_ADMIN_PASSWORD=${LAB_ADMIN_PASSWORD:-Lab-Admin-2026}
# The server security code every server of the lab's cluster is installed
# with (--scode): drawn afresh per lab unless given, never the built-in one.
LAB_SCODE=${LAB_SCODE:-$(LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 26)}

lab_log() { echo "lab: $*" >&2; }

# lab_init BINARY: checks the tools, makes the lab namespace with its bridge
# and arms the teardown. Fails (status 77) when the lab cannot run here.
lab_init() {
  LAB_BIN=$(readlink -f "$1")
  if [ "$(id -u)" -ne 0 ]; then
    lab_log "needs root for network and mount namespaces"
    return 77
  fi
  local tool
  for tool in ip unshare nsenter mount; do
    command -v "$tool" >/dev/null || { lab_log "missing $tool"; return 77; }
  done
  grep -qw overlay /proc/filesystems || { lab_log "no overlay file system"; return 77; }
  unshare --mount --net true 2>/dev/null || { lab_log "no mount or network namespaces"; return 77; }
  [ -x "$LAB_BIN" ] || { lab_log "no executable at $1"; return 77; }

  LAB_PREFIX="vl$(printf '%04x' $(( $$ & 0xffff )))"
  LAB_DIR=$(mktemp -d "/tmp/veyra-lab.XXXXXX")
  trap lab_teardown EXIT
  trap 'lab_teardown; exit 130' INT
  trap 'lab_teardown; exit 143' TERM

  lab_netns_add "$LAB_PREFIX-br"
  ip -n "$LAB_PREFIX-br" link set lo up
  ip -n "$LAB_PREFIX-br" link add br0 type bridge
  ip -n "$LAB_PREFIX-br" addr add "$LAB_NET.254/24" dev br0
  ip -n "$LAB_PREFIX-br" link set br0 up
}

# lab_test_init BINARY [CLIENT_TOOL]: lab_init (and lab_client_tool) for
# test scripts. A lab this machine cannot run skips the test: the script
# exits 77 after a "SKIP:" line (ctest's SKIP_RETURN_CODE of the e2e
# tests); any other failure ends it with its status.
lab_test_init() {
  local rc
  lab_init "$1"
  rc=$?
  if [ "$rc" -eq 77 ]; then echo "SKIP: lab not available here"; exit 77; fi
  [ "$rc" -eq 0 ] || exit "$rc"
  [ $# -ge 2 ] || return 0
  lab_client_tool "$2"
  rc=$?
  if [ "$rc" -eq 77 ]; then echo "SKIP: client tools missing"; exit 77; fi
  [ "$rc" -eq 0 ] || exit "$rc"
}

lab_netns_add() {
  ip netns add "$1"
  LAB_NAMESPACES+=("$1")
}

# lab_wire NS HOST_OCTET: a veth from NS (eth0) to the bridge, with
# 10.213.0.HOST_OCTET and a default route through the bridge, so that the
# server finds its own address the way it would on a real host.
lab_wire() {
  local ns=$1 octet=$2 port="p$2"
  ip -n "$LAB_PREFIX-br" link add "$port" type veth peer name eth0 netns "$ns"
  ip -n "$LAB_PREFIX-br" link set "$port" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$LAB_NET.$octet/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via "$LAB_NET.254"
}

# lab_server N: namespace <lab>-sN at 10.213.0.N with its private mounts.
lab_server() {
  local n=$1 ns="$LAB_PREFIX-s$1" dir="$LAB_DIR/s$1" d
  lab_netns_add "$ns"
  lab_wire "$ns" "$n"
  for d in etc usr-bin var-lib var-log; do mkdir -p "$dir/$d.up" "$dir/$d.work"; done
  # setsid: a Ctrl-C at the terminal must not end the holder before the
  # teardown has used it.
  # shellcheck disable=SC2016 # expanded by the inner shell
  setsid ip netns exec "$ns" unshare -m --propagation private bash -c '
    set -e
    dir=$1
    mount -t overlay lab-etc -o "lowerdir=/etc,upperdir=$dir/etc.up,workdir=$dir/etc.work" /etc
    mount -t overlay lab-bin -o "lowerdir=/usr/bin,upperdir=$dir/usr-bin.up,workdir=$dir/usr-bin.work" /usr/bin
    mount -t overlay lab-lib -o "lowerdir=/var/lib,upperdir=$dir/var-lib.up,workdir=$dir/var-lib.work" /var/lib
    mount -t overlay lab-log -o "lowerdir=/var/log,upperdir=$dir/var-log.up,workdir=$dir/var-log.work" /var/log
    mount -t tmpfs lab-run /run
    mkdir -p /var/lib/Veyra /var/log/Veyra /etc/veyra
    touch "$dir/ready"
    exec sleep infinity
  ' lab-holder "$dir" </dev/null >"$dir/holder.log" 2>&1 &
  LAB_HOLDER[$n]=$!
  local i
  for i in $(seq 100); do
    if [ -e "$dir/ready" ]; then
      LAB_MNT[$n]=$(readlink "/proc/${LAB_HOLDER[$n]}/ns/mnt")
      return 0
    fi
    kill -0 "${LAB_HOLDER[$n]}" 2>/dev/null || break
    sleep 0.05
  done
  lab_log "server $n: private mounts failed: $(cat "$dir/holder.log")"
  return 1
}

# lab_client NAME OCTET: a bare namespace <lab>-NAME on the bridge.
lab_client() {
  lab_netns_add "$LAB_PREFIX-$1"
  lab_wire "$LAB_PREFIX-$1" "$2"
}

# --- clients: veyra-client in a client namespace -----------------------------
#
# A client's files (wg.conf, session.json, wireguard-go's pid and log) live
# in $LAB_DIR/NAME. Its WireGuard interface is named after the lab and the
# client, because wireguard-go's configuration socket sits in the host's
# /var/run/wireguard, which client namespaces share.

# lab_client_tool PATH: the veyra-client to use. Status 77 when missing.
lab_client_tool() {
  LAB_CLIENT_TOOL=$(readlink -f "$1")
  [ -x "$LAB_CLIENT_TOOL" ] || { lab_log "no client executable at $1"; return 77; }
  local tool
  for tool in wireguard-go wg; do
    command -v "$tool" >/dev/null || { lab_log "missing $tool"; return 77; }
  done
}

lab_client_ifname() { echo "${LAB_PREFIX}$1" | cut -c1-15; }

# lab_client_exec NAME CMD...: runs CMD in the client's namespace.
lab_client_exec() {
  local name=$1
  shift
  ip netns exec "$LAB_PREFIX-$name" "$@"
}

# lab_client_login NAME SERVER_N USER PASSWORD [KNOCK_CODE]: logs in at
# server N's login port (knocking first when a code is given) and writes
# the client's files. The secrets travel in the environment, not argv.
# LAB_LOGIN_TIMEOUT (seconds) bounds the call.
lab_client_login() {
  local name=$1 n=$2 user=$3 password=$4 code=${5:-}
  local args=(login --server "$LAB_NET.$n" --user "$user" --out "$LAB_DIR/$name")
  [ -n "$code" ] && args+=(--knock)
  [ -n "${LAB_LOGIN_TIMEOUT:-}" ] && args+=(--timeout "$LAB_LOGIN_TIMEOUT")
  VEYRA_PASSWORD=$password VEYRA_KNOCK_CODE=$code lab_client_exec "$name" "$LAB_CLIENT_TOOL" "${args[@]}" || return 1
  LAB_CLIENT_SERVER[$name]=$n
}

# lab_client_up NAME / lab_client_down NAME: the client's tunnel from its
# last login (wireguard-go stays running after up; down or the teardown
# ends it by pid).
lab_client_up() {
  lab_client_exec "$1" "$LAB_CLIENT_TOOL" up --dir "$LAB_DIR/$1" --ifname "$(lab_client_ifname "$1")"
}
lab_client_down() {
  lab_client_exec "$1" "$LAB_CLIENT_TOOL" down --dir "$LAB_DIR/$1" --ifname "$(lab_client_ifname "$1")"
}

# lab_client_call NAME METHOD PATH [JSON]: one call through the tunnel to
# the server the client logged into; prints the reply's data.
lab_client_call() {
  local name=$1 method=$2 path=$3 data=${4:-}
  local args=(call --server "100.100.100.${LAB_CLIENT_SERVER[$name]:-1}" "$method" "$path")
  [ -n "$data" ] && args+=(--data "$data")
  lab_client_exec "$name" "$LAB_CLIENT_TOOL" "${args[@]}"
}

# lab_client_status NAME: the cluster status table, asked through the
# client's tunnel.
lab_client_status() {
  lab_client_exec "$1" "$LAB_CLIENT_TOOL" cluster-status --server "100.100.100.${LAB_CLIENT_SERVER[$1]:-1}"
}

# lab_knock_code N: server N's knock security code, as its status reports
# it. For passing on; never print it.
lab_knock_code() {
  lab_exec "$1" /usr/bin/veyra status 2>/dev/null | sed -n 's/^敲门安全码： //p'
}

# Ends every wireguard-go that the lab's clients started, by the pids in
# their pid files (only while that pid still runs wireguard-go), and
# removes configuration sockets left behind in the shared /var/run.
lab_clients_stop() {
  [ -n "$LAB_DIR" ] || return 0
  local file pid i dir
  for file in "$LAB_DIR"/*/wireguard-go.pid; do
    [ -f "$file" ] || continue
    pid=$(cat "$file")
    dir=$(dirname "$file")
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in
      */wireguard-go) ;;
      *) continue ;;
    esac
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 50); do
      # Ended but not yet collected by its new parent counts as gone.
      kill -0 "$pid" 2>/dev/null || break
      grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null && break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$file" "/var/run/wireguard/$(lab_client_ifname "$(basename "$dir")").sock"
  done
}

# lab_asset N NAME: namespace <lab>-NAME behind server N on 10.214.N.0/24
# (server side .1, asset .2), reachable only through that server.
lab_asset() {
  local n=$1 ns="$LAB_PREFIX-$2" srv="$LAB_PREFIX-s$1"
  lab_netns_add "$ns"
  ip -n "$srv" link add "a$n" type veth peer name eth0 netns "$ns"
  ip -n "$srv" addr add "$LAB_ASSET_NET.$n.1/24" dev "a$n"
  ip -n "$srv" link set "a$n" up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$LAB_ASSET_NET.$n.2/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via "$LAB_ASSET_NET.$n.1"
}

# lab_exec N CMD...: runs CMD inside server N (its network and mounts).
lab_exec() {
  local n=$1
  shift
  nsenter -t "${LAB_HOLDER[$n]}" -m -n -- "$@"
}

# lab_sm3 TEXT: the lower-case hexadecimal SM3 digest, as passwords are
# stored and sent.
lab_sm3() { printf %s "$1" | openssl dgst -sm3 -r | cut -d' ' -f1; }

# lab_add_user COUNT ID NAME PASSWORD ADDRESS: a user row on servers 1 to
# COUNT, as the replicated add would write it.
lab_add_user() {
  local count=$1 id=$2 name=$3 password=$4 address=$5 n
  for n in $(seq "$count"); do
    lab_exec "$n" sqlite3 /var/lib/Veyra/db/veyra.db "INSERT INTO user (id, username, password, nick_name, tunnel_address, is_admin, create_at, update_at)
      VALUES ('$id', '$name', '$(lab_sm3 "$password")', '$name', '$address', 0, datetime('now'), datetime('now'));" ||
      { lab_log "seeding $name on server $n failed"; return 1; }
  done
}

# lab_servers_flag COUNT: "1:10.213.0.1,2:10.213.0.2,..." for --servers.
lab_servers_flag() {
  local i out=""
  for i in $(seq "$1"); do out+="${out:+,}$i:$LAB_NET.$i"; done
  echo "$out"
}

lab_ip() { echo "$LAB_NET.$1"; }

# lab_install N COUNT [CODE]: `veyra install` inside server N, which
# creates the database, copies the executable to the server's private
# /usr/bin and registers and starts the service with the server's init
# system (SysV here: /etc/init.d and /run are private). The server security
# code is CODE, $LAB_SCODE when not given, none (install draws one) when
# given as "". The first administrator, "superman", gets the password
# $LAB_ADMIN_PASSWORD. Output in $LAB_DIR/sN/install.out.
lab_install() {
  local n=$1 count=$2 code=${3-$LAB_SCODE}
  local -a scode=()
  [ -z "$code" ] || scode=(--scode "$code")
  VEYRA_ADMIN_PASSWORD=$LAB_ADMIN_PASSWORD lab_exec "$n" "$LAB_BIN" install --id "$n" --ip "$LAB_NET.$n" \
    "${scode[@]}" --servers "$(lab_servers_flag "$count")" >"$LAB_DIR/s$n/install.out" 2>&1
}

# lab_start N: runs the daemon (the bare command) inside server N as a
# child of this shell, for servers not started through install. nsenter
# becomes the daemon, so LAB_STARTED[N] is the daemon's own pid: signals
# reach it and its exit status is the daemon's.
lab_start() {
  local n=$1
  nsenter -t "${LAB_HOLDER[$n]}" -m -n -- "$LAB_BIN" </dev/null >>"$LAB_DIR/s$n/daemon.out" 2>&1 &
  LAB_STARTED[$n]=$!
}

# lab_wait_exit N [SECONDS]: waits (15 s unless told) until the daemon that
# lab_start started on server N has ended and puts its exit status in
# LAB_EXIT_STATUS. Returns 1 while it still runs. Not from a command
# substitution: only this shell can collect the status of its child.
LAB_EXIT_STATUS=""
lab_wait_exit() {
  local n=$1 pid=${LAB_STARTED[$1]:-} i
  LAB_EXIT_STATUS=""
  [ -n "$pid" ] || return 1
  for i in $(seq $(( ${2:-15} * 10 ))); do
    # An ended child not yet collected still answers kill -0.
    if ! kill -0 "$pid" 2>/dev/null || grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then
      wait "$pid"
      # shellcheck disable=SC2034 # read by the caller
      LAB_EXIT_STATUS=$?
      unset "LAB_STARTED[$n]"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# lab_daemon_pid N: the pid of the daemon that lab_start started on server
# N, for signals and /proc. Returns 1 when there is none.
lab_daemon_pid() {
  [ -n "${LAB_STARTED[$1]:-}" ] || return 1
  echo "${LAB_STARTED[$1]}"
}

# lab_spawn N CMD...: runs CMD inside server N in the background and puts
# its pid in LAB_SPAWNED (nsenter becomes CMD, so signals reach it). It
# lives in the server's mounts, so the teardown ends it with the rest.
LAB_SPAWNED=""
lab_spawn() {
  local n=$1
  shift
  nsenter -t "${LAB_HOLDER[$n]}" -m -n -- "$@" &
  # shellcheck disable=SC2034 # read by the caller
  LAB_SPAWNED=$!
}

# ---- the opening of every multi-server test script -------------------------

# lab_need_playwright REPO: skips the test (a "SKIP:" line, status 77) unless
# Debian's Chromium, node and the console's playwright-core (REPO's
# src/console/npm) are there. LAB_NODE_MODULES is then the folder for NODE_PATH.
LAB_NODE_MODULES=""
lab_need_playwright() {
  LAB_NODE_MODULES="$1/src/console/npm/node_modules"
  if [ ! -d "$LAB_NODE_MODULES/playwright-core" ] || ! command -v chromium >/dev/null || ! command -v node >/dev/null; then
    echo "SKIP: chromium, node or the console's npm packages missing (scripts/deps.sh installs them)"
    exit 77
  fi
}

LAB_DB=/var/lib/Veyra/db/veyra.db

# lab_fail TEXT: says what failed, shows the tail of every server's log and
# ends the script with status 1 (its exit trap tears the lab down).
lab_fail() {
  local dir n
  echo "FAIL: $*"
  for dir in "$LAB_DIR"/s*; do
    n=${dir##*/s}
    [[ $n =~ ^[0-9]+$ ]] || continue
    echo "--- server $n log"
    lab_server_log "$n" | tail -25
  done
  exit 1
}
lab_ok() { echo "ok: $*"; }

# lab_json_get EXPR: EXPR over the JSON document on stdin (`d`), printed by
# Debian's Python.
lab_json_get() { /usr/bin/python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

# lab_cluster_meshed N: N servers up, each listing every other online.
lab_cluster_meshed() {
  local count=$1 n i others
  lab_cluster_up "$count" || return 1
  for n in $(seq "$count"); do
    others=$(for i in $(seq "$count"); do [ "$i" = "$n" ] || printf '%s ' "$i"; done)
    # shellcheck disable=SC2086
    LAB_WAIT=15 lab_wait_online "$n" $others || {
      lab_log "server $n does not list ${others}online"
      return 1
    }
  done
}

# lab_admin_up CLIENT N: the first administrator logged in at server N from
# CLIENT, its tunnel up and the server answering a ping through it.
lab_admin_up() {
  local c=$1 n=$2
  lab_client_login "$c" "$n" superman "$LAB_ADMIN_PASSWORD" >/dev/null || {
    lab_log "superman login at server $n"
    return 1
  }
  lab_client_up "$c" || return 1
  lab_client_exec "$c" ping -c 1 -w 10 "100.100.100.$n" >/dev/null || {
    lab_log "$c cannot ping 100.100.100.$n"
    return 1
  }
}

# lab_server_log N: the server's /var/log/Veyra/veyra.log as seen from here.
lab_server_log() {
  local up="$LAB_DIR/s$1/var-log.up/Veyra/veyra.log"
  [ -f "$up" ] && cat "$up"
  return 0
}

# The pids of the processes in server N's private mount namespace (the
# holder excluded): exactly what the lab started there, directly or through
# the init script.
lab_server_pids() {
  local holder=${LAB_HOLDER[$1]} mnt=${LAB_MNT[$1]:-}
  [ -n "$mnt" ] || return 0
  # One ps for all processes: a readlink per process takes seconds under load.
  mnt=${mnt//[^0-9]/}  # "mnt:[4026532301]" -> the inode number ps prints
  ps -e -o pid=,mntns= | awk -v m="$mnt" -v h="$holder" '$2 == m && $1 != h { print $1 }'
}

# lab_daemon_running N: true while a process of server N runs the binary.
lab_daemon_running() {
  local p
  for p in $(lab_server_pids "$1"); do
    case "$(readlink "/proc/$p/exe" 2>/dev/null)" in
      "$LAB_BIN" | /usr/bin/veyra) return 0 ;;
    esac
  done
  return 1
}

# lab_stop N: stops server N's service and ends what is left of its
# processes (TERM, then KILL after 10 s). The holder stays.
lab_stop() {
  local n=$1 p i
  [ -n "${LAB_HOLDER[$n]:-}" ] || return 0
  kill -0 "${LAB_HOLDER[$n]}" 2>/dev/null || return 0
  if lab_exec "$n" test -x /etc/init.d/veyra; then
    timeout 15 nsenter -t "${LAB_HOLDER[$n]}" -m -n -- service veyra stop >/dev/null 2>&1 || true
  fi
  for p in $(lab_server_pids "$n"); do kill -TERM "$p" 2>/dev/null || true; done
  for i in $(seq 100); do
    [ -z "$(lab_server_pids "$n")" ] && break
    sleep 0.1
  done
  for p in $(lab_server_pids "$n"); do kill -KILL "$p" 2>/dev/null || true; done
  if [ -n "${LAB_STARTED[$n]:-}" ]; then
    wait "${LAB_STARTED[$n]}" 2>/dev/null || true
    unset "LAB_STARTED[$n]"
  fi
}

lab_teardown() {
  trap - EXIT INT TERM
  local n ns
  lab_clients_stop
  [ "${#LAB_HOLDER[@]}" -eq 0 ] || lab_log "stopping the servers and removing the lab"
  for n in "${!LAB_HOLDER[@]}"; do
    lab_stop "$n"
    kill -TERM "${LAB_HOLDER[$n]}" 2>/dev/null || true
    wait "${LAB_HOLDER[$n]}" 2>/dev/null || true
  done
  LAB_HOLDER=()
  for ns in "${LAB_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  LAB_NAMESPACES=()
  if [ -n "$LAB_DIR" ] && [ -z "${LAB_KEEP:-}" ]; then
    rm -rf "$LAB_DIR"
  elif [ -n "$LAB_DIR" ]; then
    lab_log "kept $LAB_DIR"
  fi
  LAB_DIR=""
}

# lab_wait_online N IDS... [within SECONDS via LAB_WAIT]: waits until
# server N's log reports every listed cluster id online ("新节点上线:" with
# that server's cluster IP). Returns 1 on timeout.
lab_wait_online() {
  local n=$1 i id missing tab=$'\t'
  shift
  for i in $(seq $(( ${LAB_WAIT:-15} * 5 ))); do
    missing=""
    for id in "$@"; do
      # The status's own address is the one indented once; registry
      # entries inside it list every server and sit deeper.
      lab_server_log "$n" | grep -qE "^$tab\"clusterIP\": \"$LAB_NET\.$id\"" || missing+=" $id"
    done
    [ -z "$missing" ] && return 0
    sleep 0.2
  done
  lab_log "server $n does not see:$missing"
  return 1
}

# lab_cluster_up COUNT: COUNT servers, each installed with the whole
# registry list and running. Returns 2 with a message naming the missing
# step when the build cannot run a server yet.
lab_cluster_up() {
  local count=$1 n
  for n in $(seq "$count"); do lab_server "$n" || return 1; done
  for n in $(seq "$count"); do
    if ! lab_install "$n" "$count"; then
      # The init script sends the service's output to /var/log/veyra.log;
      # a bare command that only prints its help is not the daemon yet.
      if grep -q '^Usage: veyra' "$LAB_DIR/s$n/var-log.up/veyra.log" 2>/dev/null; then
        lab_log "server $n: 'veyra install' made the database and the service, but the service did not" \
          "stay up: the bare 'veyra' command (the daemon) is not available in this build yet"
      else
        lab_log "server $n: 'veyra install' failed:"
        sed 's/^/    /' "$LAB_DIR/s$n/install.out" >&2
      fi
      return 2
    fi
  done
  sleep 1
  for n in $(seq "$count"); do
    if ! lab_daemon_running "$n"; then
      lab_log "server $n: installed, but no daemon is running: the service command (bare 'veyra') is not available in this build yet"
      return 2
    fi
  done
}
