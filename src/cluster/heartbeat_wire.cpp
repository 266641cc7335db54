/*
 * Turns a server status into a sealed heartbeat datagram and back, and folds a received registry
 * list into the local one. sealHeartbeat seals whatever it is given, so the size limit holds only
 * for a status that went through announced first. On receipt, openHeartbeat yields the status,
 * peersOutOfLine tells whether its peer list was left out, and mergeRegistry takes its new
 * servers. Nothing is kept between calls.
 */
#include "cluster/heartbeat_wire.hpp"

#include <algorithm>
#include <tuple>

#include "codec/base64.hpp"
#include "codec/crypto.hpp"
#include "codec/seal.hpp"
#include "util/net.hpp"

namespace veyra::cluster {

util::Result<std::string> sealHeartbeat(const ServerStatus& status, std::string_view serverSecurityCode) {
  return codec::EncodeDataWith(codec::clusterSealKey(serverSecurityCode), status);
}

util::Status openHeartbeat(std::string_view datagram, std::string_view serverSecurityCode, ServerStatus& status) {
  // Decoding goes into a local, so a failure at either check leaves the caller's status as it was.
  ServerStatus opened;
  if (auto st = codec::DecodeDataWith(codec::clusterSealKey(serverSecurityCode), datagram, opened); !st) return st;
  // The key already ties the datagram to the code; the code inside is
  // checked as well (in constant time) so that a datagram which opens by
  // chance under a wrong key still counts for nothing.
  if (!codec::equalConstantTime(opened.ServerSecurityCode, serverSecurityCode)) {
    return util::fail("security code mismatch");
  }
  status = std::move(opened);
  return {};
}

std::string onlinePeersDigest(const std::vector<OnlinePeer>& peers) {
  std::vector<const OnlinePeer*> sorted;
  sorted.reserve(peers.size());
  for (const auto& p : peers) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(), [](const OnlinePeer* a, const OnlinePeer* b) {
    // The address breaks ties, so entries sharing a key still sort one way.
    return std::tie(a->PublicKey, a->TunnelAddress) < std::tie(b->PublicKey, b->TunnelAddress);
  });
  std::string canonical;
  canonical.reserve(peers.size() * 64 + 8);
  canonical += "peers:" + std::to_string(peers.size()) + "\n";
  // Neither a Base64 key nor a prefix text holds a newline or a space.
  for (const auto* p : sorted) canonical.append(p->PublicKey).append(" ").append(p->TunnelAddress).append("\n");
  return codec::hexEncode(codec::sha256(canonical).substr(0, 16));
}

ServerStatus announced(ServerStatus status) {
  // Count and digest must be taken before the list is cleared: 17 peers leave as count 17 with no
  // entries.
  status.OnlinePeerCount = static_cast<std::int64_t>(status.OnlinePeers.size());
  status.OnlinePeerDigest = onlinePeersDigest(status.OnlinePeers);
  if (status.OnlinePeers.size() > kHeartbeatInlinePeersMax) status.OnlinePeers.clear();
  auto& registry = status.RegistryServers;
  if (registry.size() > kRegistryMaxEntries) {
    std::vector<RegistryServerInfo> kept;
    kept.reserve(kRegistryMaxEntries);
    for (const auto& e : registry) {
      // Own entry first, so the cap cannot cut it: of 70 entries, it and the first 63 others stay.
      if (e.ClusterId == status.ClusterId) kept.push_back(e);
    }
    for (const auto& e : registry) {
      if (kept.size() >= kRegistryMaxEntries) break;
      if (e.ClusterId != status.ClusterId) kept.push_back(e);
    }
    registry = std::move(kept);
  }
  return status;
}

bool peersOutOfLine(const ServerStatus& status) {
  // A negative count is read as 0; cast directly it would become a huge size.
  return !status.OnlinePeerDigest.empty() &&
         status.OnlinePeers.size() != static_cast<std::size_t>(std::max<std::int64_t>(status.OnlinePeerCount, 0));
}

RegistryMerge mergeRegistry(std::vector<RegistryServerInfo>& local, const std::vector<RegistryServerInfo>& offered) {
  RegistryMerge m;
  if (offered.size() > kRegistryMaxEntries) {
    m.listTooLong = true;
    return m;
  }
  for (const auto& entry : offered) {
    bool known = false;
    // Looks at the growing list, so an id offered twice is added once; a known id keeps its local
    // address.
    for (const auto& mine : local) known = known || mine.ClusterId == entry.ClusterId;
    if (known) continue;
    if (entry.ClusterId < 1 || !util::IpAddr::parse(entry.ClusterIP)) {
      ++m.invalid;
    } else if (local.size() >= kRegistryMaxEntries) {
      // Counting goes on past a cap: 10 new entries offered to a list of 60 give 4 added and 6
      // here.
      ++m.overCap;
    } else if (m.added >= kRegistryAdditionsPerHeartbeat) {
      ++m.overBatch;
    } else {
      local.push_back(entry);
      ++m.added;
    }
  }
  return m;
}

}  // namespace veyra::cluster
