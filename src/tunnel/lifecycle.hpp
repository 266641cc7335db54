// Bringing the server's secure-network interface up and taking it down:
// the kernel WireGuard link where the module exists, otherwise a TUN device
// driven by the user-space tunnel process ("veyra ts"), with hook scripts,
// the interface address, link state and peer routes.
#pragma once

#include "tunnel/tunnel.hpp"
#include "tunnel/wg_config.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::tunnel {

// Installs the interface named by the tunnel record's TunnelName with
// `conf` (interface settings and peers), replacing an interface of the same
// name. The interface address and settings are kept in the tunnel's record
// and stored in `db`. Failures carry the texts of the lifecycle ("获取的安全网络地址数量不为1",
// hook failures, ...).
util::Status InstallTunnel(store::Database& db, Tunnel& tunnel, const WGConf& conf);

// Removes the interface and ends the user-space tunnel process, if any.
// The process is sent SIGKILL only when the pid file names a running
// "veyra ts" process (our executable, first argument "ts"); a stale file
// naming any other process is removed and that process left alone.
//
// Neither call is thread-safe: both belong to the service's start and stop
// path, one at a time.
util::Status UninstallTunnel(Tunnel& tunnel);

}  // namespace veyra::tunnel
