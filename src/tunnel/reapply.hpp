// Giving a fresh device back the peers the server wants on it (the
// desired state, desired_peers.hpp), after the tunnel process was restarted
// or the daemon itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tunnel/desired_peers.hpp"
#include "tunnel/tunnel.hpp"
#include "util/error.hpp"
#include "util/net.hpp"

namespace veyra::tunnel {

// Puts `peers` on the device TunnelName in one change and adds the host
// routes of their proxy networks. `grace` is told every key put back (the
// daemon gives each the waiting list's grace, so reconciliation leaves it
// until its first handshake). Returns the tunnel addresses of the peers
// with a known endpoint, for NudgeHandshakes. A peer whose settings do not
// convert is logged and left out; a route that cannot be added is logged.
// Fails with "重新应用节点错误：%s" when the device refuses the change.
util::Result<std::vector<util::IpAddr>> ReapplyDesiredPeers(
    Tunnel& tunnel, const std::vector<DesiredPeer>& peers,
    const std::function<void(const std::string& publicKey)>& grace);

// Sends one empty datagram through the tunnel to each address. A fresh
// device has no session with those peers and starts the handshake at once,
// so a peer (whose own retry could take 15 s) is served again as soon as it
// answers; its keys are the same on both sides, so it needs no new login.
// Best effort.
void NudgeHandshakes(const std::vector<util::IpAddr>& addresses);

}  // namespace veyra::tunnel
