// Bringing the client's tunnel up and down: Debian's wireguard-go on a TUN
// device, configured with `wg setconf` from the login's files, with the
// session's address and routes set through `ip`. Needs root (or
// CAP_NET_ADMIN) in the network namespace it runs in.
#pragma once

#include <string>

#include "provisioning.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace veyra::client {

inline constexpr char kDefaultInterface[] = "vyc0";

// Starts `wireguard-go -f IFNAME` in a session of its own (so it outlives
// this program and a Ctrl-C at the terminal), its output in
// DIR/wireguard-go.log and its pid in DIR/wireguard-go.pid, waits until its
// configuration socket exists, then configures the device (configureTunnel).
// When any step fails, the wireguard-go it started is ended again.
util::Status tunnelUp(util::ProcessRunner& runner, const std::string& dir, const std::string& ifname);

// Loads DIR/wg.conf into the device and sets the session's address, the
// link state and one route per session network, each with `wg` or `ip`.
util::Status configureTunnel(util::ProcessRunner& runner, const std::string& dir, const std::string& ifname,
                             const Session& session);

// Ends the wireguard-go named by DIR/wireguard-go.pid (only if that pid
// still runs wireguard-go), waits for it to go and removes the interface if
// it is left. Without a pid file only the interface is removed.
util::Status tunnelDown(util::ProcessRunner& runner, const std::string& dir, const std::string& ifname);

}  // namespace veyra::client
