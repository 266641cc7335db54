#!/usr/bin/env bash
# `veyra status` without an interface and with a user-space device.
#
#   host ── unshare -n -m ── tmpfs over /var/lib, /var/log, /var/run
#                            └─ python3 answering "get=1" on
#                               /var/run/wireguard/vy.sock
#
# A fresh network namespace has no WireGuard link, so the kernel backend
# (when the module exists) passes the name on to the socket.
set -euo pipefail
veyra=$1
make_db=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for private namespaces"
  exit 77  # skipped (SKIP_RETURN_CODE)
fi
if ! command -v python3 >/dev/null; then
  echo "SKIP: needs python3 for the stand-in device"
  exit 77  # skipped (SKIP_RETURN_CODE)
fi

inside() {
  unshare -n -m --propagation private bash -euc '
    mount -t tmpfs veyra-lib /var/lib
    mount -t tmpfs veyra-log /var/log
    mount -t tmpfs veyra-run /var/run
    export VEYRA_ADMIN_PASSWORD="Test-Admin#2026"
    '"$1"
}

fail() { echo "FAIL: $*"; exit 1; }

# 1. No interface at all.
out=$(inside "$make_db >/dev/null && $veyra status")
expected=$'Database path: /var/lib/Veyra/db/veyra.db\n没有安全网络'
[ "$out" = "$expected" ] || fail "without interface: $out"

# 2. A device on the configuration socket with one peer.
device='
import os, socket, sys
os.makedirs("/var/run/wireguard", exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("/var/run/wireguard/vy.sock")
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
req = b""
while not req.endswith(b"\n\n"):
    chunk = c.recv(4096)
    if not chunk: sys.exit(1)
    req += chunk
assert req == b"get=1\n\n", req
c.sendall(("private_key=" + "11" * 32 + "\nlisten_port=51920\n"
           "public_key=" + "aa" * 32 + "\nendpoint=10.0.0.2:51820\n"
           "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
           "rx_bytes=4096\ntx_bytes=2000\nallowed_ip=100.100.3.4/32\n"
           "allowed_ip=192.168.10.0/24\nerrno=0\n\n").encode())
c.close()
'
out=$(inside "$make_db >/dev/null
  python3 -c '$device' > /var/run/ready &
  for i in \$(seq 50); do grep -q ready /var/run/ready && break; sleep 0.1; done
  $veyra status
  wait")
peer=$(printf '\xaa%.0s' $(seq 32) | base64 -w0)
grep -qx '\[interface\]:   vy' <<<"$out" || fail "interface line: $out"
grep -qx '  \[port\]:  51920' <<<"$out" || fail "port line: $out"
grep -qxF "[peer]:  $peer" <<<"$out" || fail "peer line: $out"
grep -qxF '  [endpoint]:  10.0.0.2:51820' <<<"$out" || fail "endpoint line: $out"
grep -qxF '  [allowed ips]:  100.100.3.4/32,192.168.10.0/24' <<<"$out" || fail "allowed ips line: $out"
grep -qxF '  [latest handshake]: never' <<<"$out" || fail "handshake line: $out"
grep -qxF '  [transfer]:  4 KiB received, 2 KiB sent' <<<"$out" || fail "transfer line: $out"
if grep -q "$(printf '\x11%.0s' $(seq 32) | base64 -w0)" <<<"$out"; then fail "private key shown"; fi

# 3. The reference user-space implementation, configured with wg(8): our
#    client must read its configuration socket the same way.
if command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
  out=$(inside "$make_db >/dev/null
    export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
    wireguard-go -f vy >/dev/null 2>&1 &
    wgpid=\$!
    trap 'kill \$wgpid 2>/dev/null || true' EXIT
    for i in \$(seq 50); do [ -S /var/run/wireguard/vy.sock ] && break; sleep 0.1; done
    printf '%s' '$(printf '\x11%.0s' $(seq 32) | base64 -w0)' > /var/run/priv
    wg set vy private-key /var/run/priv listen-port 51920 \\
      peer '$peer' endpoint 10.0.0.2:51820 allowed-ips 100.100.3.4/32,192.168.10.0/24
    $veyra status")
  grep -qx '\[interface\]:   vy' <<<"$out" || fail "wireguard-go interface line: $out"
  grep -qx '  \[port\]:  51920' <<<"$out" || fail "wireguard-go port line: $out"
  grep -qxF "[peer]:  $peer" <<<"$out" || fail "wireguard-go peer line: $out"
  grep -qxF '  [endpoint]:  10.0.0.2:51820' <<<"$out" || fail "wireguard-go endpoint line: $out"
  grep -qxF '  [allowed ips]:  100.100.3.4/32,192.168.10.0/24' <<<"$out" || fail "wireguard-go allowed ips: $out"
  pub=$(printf '%s' "$(printf '\x11%.0s' $(seq 32) | base64 -w0)" | wg pubkey)
  grep -qxF "  [public key]:  $pub" <<<"$out" || fail "wireguard-go public key: $out"
else
  echo "note: wireguard-go or wg missing, reference device not checked"
fi

echo "ok: status command"
