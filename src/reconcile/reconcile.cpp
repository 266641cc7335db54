#include "reconcile/reconcile.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "cluster/cluster.hpp"
#include "store/dao.hpp"
#include "store/proxy_net.hpp"
#include "log/logger.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/peers.hpp"
#include "util/context.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

namespace veyra::reconcile {

using tunnel::AddStrRoutes;
using tunnel::DelStrRoutes;
using tunnel::EditRuntimePeer;
using tunnel::GetDevice;
using tunnel::keyToBase64;
using tunnel::OfflineMany;
using tunnel::OnlineMany;
using tunnel::ParseAllowedIP;
using tunnel::PeerConf;
using tunnel::Tunnel;

namespace {

constexpr const char* kTunnelDown = "安全网络未运行";

// `damaged` takes the first network that does not parse; the row goes in
// with the networks that do.
util::Result<ReconcileNodeMap> readNodes(store::Database& db, util::Status& damaged) {
  std::vector<store::Node> rows;
  auto st = db.withConnection(util::Context::background(), [&](store::Connection& conn) -> util::Status {
    auto selected = store::select(conn, store::tables::node);
    if (!selected) return util::fail(selected.error());
    rows = std::move(*selected);
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  ReconcileNodeMap nodes;
  for (auto& row : rows) {
    auto nets = store::nodeProxyNets(row.TunnelAddress, row.ProxyNet);
    if (!nets.clean() && damaged) damaged = util::fail(store::proxyNetError(nets.rejected.front()));
    auto key = row.PublicKey;
    nodes[key] = ReconcileNode{std::move(row), std::move(nets.networks)};
  }
  return nodes;
}

util::Result<std::map<std::string, store::Connector>> readConnectors(store::Database& db) {
  std::map<std::string, store::Connector> byTunnel;
  auto st = db.withConnection(util::Context::background(), [&](store::Connection& conn) -> util::Status {
    auto selected = store::select(conn, store::tables::connector);
    if (!selected) return util::fail(selected.error());
    for (auto& c : *selected) byTunnel[c.TunnelAddress] = std::move(c);
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return byTunnel;
}

bool isWaiting(const ReconcileSources& s, const std::string& key) {
  return s.isWaitingUserOnline && s.isWaitingUserOnline(key);
}

WallClock::time_point nowOf(const ReconcileSources& s) { return s.now ? s.now() : WallClock::now(); }

// A quiet connector keeps only its tunnel address so that its networks can
// move to a live one; the host routes go with them.
void stripQuietConnector(Tunnel& tunnel, const std::string& key, const ReconcileNode& node,
                         const wg::PeerSnapshot& peer) {
  auto split = ParseAllowedIP(tunnel.config().snapshot().TunnelNet, peer.allowedIps);
  if (!split.status || split.proxyNets.empty()) return;
  if (!EditRuntimePeer(tunnel, key, /*replace=*/true, {node.row.TunnelAddress})) return;
  if (DelStrRoutes(tunnel, node.proxyNets)) {
    logs::manage().println("[成功]不在线连接器删除路由：", util::bracketList(node.proxyNets));
  } else {
    logs::manage().println("[失败]不在线连接器删除路由：", util::bracketList(node.proxyNets));
  }
}

}  // namespace

std::chrono::seconds liveWindowFromSetting(const char* text) {
  if (!text) return kPeerLiveWindow;
  long long seconds = 0;
  const char* end = text + std::strlen(text);
  auto [last, ec] = std::from_chars(text, end, seconds);
  if (ec != std::errc() || last != end || seconds <= 0) return kPeerLiveWindow;
  return std::clamp(std::chrono::seconds(seconds), kMinPeerLiveWindow, std::chrono::seconds(kPeerLiveWindow));
}

std::chrono::seconds peerLiveWindow() {
  static const auto window = liveWindowFromSetting(std::getenv("VEYRA_PEER_LIVE_WINDOW_S"));
  return window;
}

bool isPeerLive(const wg::PeerSnapshot& peer, WallClock::time_point now) {
  return peer.lastHandshake && *peer.lastHandshake + peerLiveWindow() > now;
}

ReconcileSources clusterSources(cluster::Cluster& cluster, store::Database& db, Tunnel& tunnel) {
  ReconcileSources s;
  s.db = &db;
  s.tunnel = &tunnel;
  s.onlineServers = [&cluster] { return cluster.GetOnlineServers(); };
  s.isWaitingUserOnline = [&cluster](const std::string& key) { return cluster.IsWaittingUserOnline(key); };
  s.now = WallClock::now;
  return s;
}

util::Status CheckPeers(const ReconcileSources& sources) {
  if (!sources.tunnel) return util::fail(kNoTunnelConfiguration);
  auto device = GetDevice(*sources.tunnel);
  if (!device) return util::fail(util::Error::wrap(kTunnelDown, device.error()));
  if (!sources.db) return util::fail("reconcile: no database");
  util::Status damaged = util::ok();
  auto nodes = readNodes(*sources.db, damaged);
  if (!nodes) return util::fail(nodes.error());
  // One refused peer (an address still held by a stale key) must not keep
  // every later peer and network of the pass off the device: the pass goes
  // on and reports the first failure.
  auto peers = handleUserAndNodes(sources, device->peers, *nodes);
  auto networks = handelProxyNet(sources, device->peers, *nodes);
  if (!peers) return peers;
  return !networks ? networks : damaged;
}

util::Status handleUserAndNodes(const ReconcileSources& sources, const std::vector<wg::PeerSnapshot>& devicePeers,
                                const ReconcileNodeMap& nodes) {
  if (!sources.tunnel) return util::fail(kNoTunnelConfiguration);
  Tunnel& tunnel = *sources.tunnel;
  if (!sources.onlineServers) return util::fail("reconcile: no online servers");
  auto servers = sources.onlineServers();
  if (!servers) return util::fail(servers.error());
  std::map<std::string, std::string> online;  // public key -> tunnel address
  for (const auto& server : *servers)
    for (const auto& peer : server.OnlinePeers) online[peer.PublicKey] = peer.TunnelAddress;

  const auto now = nowOf(sources);
  std::set<std::string> present;
  std::vector<std::string> stale;
  for (const auto& peer : devicePeers) {
    const auto key = keyToBase64(peer.publicKey);
    present.insert(key);
    if (isPeerLive(peer, now)) continue;
    if (auto node = nodes.find(key); node != nodes.end()) {
      if (node->second.row.TypeName == "connector") stripQuietConnector(tunnel, key, node->second, peer);
      continue;
    }
    if (online.contains(key) || isWaiting(sources, key)) continue;
    logs::manage().println("[DEBUG] 准备下线节点:", key);
    stale.push_back(key);
  }
  // In one change: thousands of clients leaving at once made a device
  // call each. Gone already, or the next pass tries again.
  (void)OfflineMany(tunnel, stale);

  // The additions of a pass go to the device in one change each for
  // clients and nodes: thousands of peers online elsewhere made one
  // device read and one change per peer.
  std::vector<PeerConf> clients;
  for (const auto& [key, tunnelAddress] : online) {
    if (present.contains(key)) continue;
    // A peer reported without an address in the pool cannot be routed to;
    // adding it would fail every pass on every server, so it waits.
    if (tunnelAddress.empty()) continue;
    present.insert(key);
    if (clients.size() >= sources.maxClientAdditions) continue;  // a later pass adds it
    PeerConf peer;
    peer.PublicKey = key;
    peer.AllowedIPs = {tunnelAddress};
    clients.push_back(std::move(peer));
  }
  util::Status first = util::ok();
  if (!clients.empty()) first = OnlineMany(tunnel, clients);

  std::vector<PeerConf> nodePeers;
  for (const auto& [key, node] : nodes) {
    if (present.contains(key)) continue;
    PeerConf peer;
    peer.PublicKey = key;
    peer.Endpoint = node.row.Endpoint;
    peer.AllowedIPs = {node.row.TunnelAddress};
    nodePeers.push_back(std::move(peer));
  }
  if (!nodePeers.empty()) {
    if (auto st = OnlineMany(tunnel, nodePeers); !st && first) first = st;
  }
  return first;
}

util::Status handelProxyNet(const ReconcileSources& sources, const std::vector<wg::PeerSnapshot>& devicePeers,
                            const ReconcileNodeMap& nodes) {
  if (!sources.tunnel) return util::fail(kNoTunnelConfiguration);
  Tunnel& tunnel = *sources.tunnel;
  const util::IpNet pool = tunnel.config().snapshot().TunnelNet;
  const auto now = nowOf(sources);
  std::set<std::string> liveNodes;
  std::set<std::string> carried;
  for (const auto& peer : devicePeers) {
    const auto key = keyToBase64(peer.publicKey);
    if (!nodes.contains(key) || !isPeerLive(peer, now)) continue;
    liveNodes.insert(key);
    auto split = ParseAllowedIP(pool, peer.allowedIps);
    if (!split.status) {
      logs::wg().println("parse proxy net error :", split.status.error());
      continue;
    }
    for (const auto& n : split.proxyNets) carried.insert(n.toText());
  }

  // Networks in the order first met, each with its live candidates' tunnel
  // addresses in node-map order.
  std::vector<std::pair<std::string, std::vector<std::string>>> candidates;
  std::map<std::string, const ReconcileNode*> byTunnel;
  for (const auto& [key, node] : nodes) {
    byTunnel[node.row.TunnelAddress] = &node;
    if (!liveNodes.contains(key)) continue;
    for (const auto& net : node.proxyNets) {
      if (carried.contains(net)) continue;
      auto it = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first == net; });
      if (it == candidates.end()) it = candidates.insert(candidates.end(), {net, {}});
      it->second.push_back(node.row.TunnelAddress);
    }
  }
  if (candidates.empty()) return util::ok();

  if (!sources.db) return util::fail("reconcile: no database");
  auto connectors = readConnectors(*sources.db);
  if (!connectors) return util::fail(connectors.error());

  for (const auto& [net, tunnels] : candidates) {
    const std::string* chosen = nullptr;
    std::int64_t best = 0;  // a weight of 0 or less never carries a network
    for (const auto& t : tunnels) {
      auto row = connectors->find(t);
      if (row == connectors->end() || row->second.Weight <= best) continue;
      best = row->second.Weight;
      chosen = &t;
    }
    if (!chosen) continue;
    auto node = byTunnel.find(*chosen);
    if (node == byTunnel.end()) continue;
    if (!EditRuntimePeer(tunnel, node->second->row.PublicKey, /*replace=*/false, {net})) continue;
    if (AddStrRoutes(tunnel, {net})) {
      logs::manage().println("[成功]切换连接器：", *chosen, "添加路由：", net);
    } else {
      logs::manage().println("[失败]添加路由：", net);
    }
  }
  return util::ok();
}

}  // namespace veyra::reconcile
