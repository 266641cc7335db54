#include "tunnel/reapply.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "log/logger.hpp"
#include "tunnel/addressing.hpp"
#include "tunnel/convert.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/peers.hpp"
#include "util/fd.hpp"

namespace veyra::tunnel {
namespace {

// The discard port: whatever reaches the peer is dropped there; only the
// handshake it makes the device start matters.
constexpr std::uint16_t kNudgePort = 9;

// The peer's address inside the pool, if it has one.
std::optional<util::IpAddr> tunnelAddressOf(const util::IpNet& pool, const wg::PeerConfig& peer) {
  for (const auto& net : peer.allowedIps) {
    if (IsTunnelNetContainNet(pool, net) && net.prefixLength() == 32) return net.IP;
  }
  return std::nullopt;
}

void nudge(int sock, const util::IpAddr& address) {
  if (!address.isV4()) return;
  sockaddr_storage to;
  const socklen_t len = address.toSockaddr(kNudgePort, to);
  // Best effort: a peer that cannot be reached retries on its own.
  (void)::sendto(sock, nullptr, 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), len);
}

}  // namespace

util::Result<std::vector<util::IpAddr>> ReapplyDesiredPeers(
    Tunnel& tunnel, const std::vector<DesiredPeer>& peers,
    const std::function<void(const std::string& publicKey)>& grace) {
  const util::IpNet pool = tunnel.config().snapshot().TunnelNet;
  wg::DeviceConfig change;
  std::vector<util::IpNet> proxyNets;
  std::vector<util::IpAddr> toNudge;
  std::vector<std::string> keys;
  for (const auto& wanted : peers) {
    auto converted = ConvertPeerConfig(wanted.Peer);
    if (!converted) {
      logs::wg().println("重新应用节点跳过", wanted.Peer.PublicKey, converted.error());
      continue;
    }
    auto split = ParseAllowedIP(pool, converted->allowedIps);
    proxyNets.insert(proxyNets.end(), split.proxyNets.begin(), split.proxyNets.end());
    if (converted->endpoint) {
      if (auto address = tunnelAddressOf(pool, *converted)) toNudge.push_back(*address);
    }
    keys.push_back(keyToBase64(converted->publicKey));
    change.peers.push_back(std::move(*converted));
  }
  if (change.peers.empty()) return toNudge;
  if (auto st = SetDevice(tunnel, change); !st)
    return util::fail(util::Error::wrap("重新应用节点错误：" + st.error().message(), st.error()));
  if (grace)
    for (const auto& key : keys) grace(key);
  logs::wg().println("重新应用节点：", change.peers.size());

  // One at a time, so that one network that cannot be routed does not
  // cost the others theirs.
  for (const auto& net : proxyNets) {
    if (auto routes = AddRoutes(tunnel, {net}); !routes) logs::wg().println("重新添加路由错误：", routes.error());
  }

  return toNudge;
}

void NudgeHandshakes(const std::vector<util::IpAddr>& addresses) {
  if (addresses.empty()) return;
  util::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return;
  for (const auto& address : addresses) nudge(sock.get(), address);
}

}  // namespace veyra::tunnel
