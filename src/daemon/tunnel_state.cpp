/*
 * Turns a snapshot of the tunnel device into the state a heartbeat carries. tunnelReport picks
 * between a read error, a plain state and a restarting one, and leaves the conversion to
 * tunnelStateOf. Neither keeps anything between calls.
 */
#include "daemon/tunnel_state.hpp"

#include <string>

#include "reconcile/reconcile.hpp"
#include "tunnel/addressing.hpp"
#include "tunnel/keys.hpp"

namespace veyra::daemon {
cluster::TunnelState tunnelStateOf(const wg::DeviceSnapshot& device, const util::IpNet& pool,
                                   std::chrono::system_clock::time_point now) {
  cluster::TunnelState state;
  if (device.publicKey) state.PublicKey = tunnel::keyToBase64(*device.publicKey);
  for (const auto& peer : device.peers) {
    // The same window reconciliation uses, so a peer this server reports
    // online is one the others will keep.
    if (!reconcile::isPeerLive(peer, now)) continue;
    cluster::OnlinePeer online;
    online.PublicKey = tunnel::keyToBase64(peer.publicKey);
    for (const auto& net : peer.allowedIps) {
      if (tunnel::IsTunnelNetContainNet(pool, net)) online.TunnelAddress = net.toText();
    }
    state.OnlinePeers.push_back(std::move(online));
  }
  return state;
}

util::Result<cluster::TunnelState> tunnelReport(const util::Result<tunnel::SharedSnapshot>& device,
                                                const util::IpNet& pool, std::chrono::system_clock::time_point now,
                                                bool restarting) {
  if (!restarting) {
    if (!device) return util::fail(device.error());
    return tunnelStateOf(**device, pool, now);
  }
  // A read error is dropped during a restart: an empty state keeps the result a success, so Status
  // still reaches the caller.
  cluster::TunnelState state = device ? tunnelStateOf(**device, pool, now) : cluster::TunnelState{};
  state.Status = kTunnelRestarting;
  return state;
}

}  // namespace veyra::daemon
