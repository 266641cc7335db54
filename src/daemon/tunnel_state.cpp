#include "daemon/tunnel_state.hpp"

#include <string>

#include "codec/base64.hpp"
#include "tunnel/addressing.hpp"
#include "tunnel/reconcile.hpp"

namespace veyra::daemon {
namespace {

std::string keyText(const wg::Key& key) {
  return codec::base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

}  // namespace

cluster::TunnelState tunnelStateOf(const wg::DeviceSnapshot& device, const util::IpNet& pool,
                                   std::chrono::system_clock::time_point now) {
  cluster::TunnelState state;
  if (device.publicKey) state.PublicKey = keyText(*device.publicKey);
  for (const auto& peer : device.peers) {
    // The same window reconciliation uses, so a peer this server reports
    // online is one the others will keep.
    if (!peer.lastHandshake || now - *peer.lastHandshake >= tunnel::kPeerLiveWindow) continue;
    cluster::OnlinePeer online;
    online.PublicKey = keyText(peer.publicKey);
    for (const auto& net : peer.allowedIps) {
      if (tunnel::IsTunnelNetContainNet(pool, net)) online.TunnelAddress = net.toText();
    }
    state.OnlinePeers.push_back(std::move(online));
  }
  return state;
}

}  // namespace veyra::daemon
