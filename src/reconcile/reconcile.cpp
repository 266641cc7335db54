#include "reconcile/reconcile.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "cluster/cluster.hpp"
#include "store/dao.hpp"
#include "store/proxy_net.hpp"
#include "log/logger.hpp"
#include "tunnel/addressing.hpp"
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

util::Result<tunnel::SharedSnapshot> readOwnDevice(Tunnel& tunnel) {
  auto device = GetDevice(tunnel);
  if (!device) return util::fail(device.error());
  return std::make_shared<const wg::DeviceSnapshot>(std::move(*device));
}

// The pass matches thousands of device keys against the nodes and the
// online lists: by binary key, because Base64 text for every device peer
// (and trees of those strings) cost more than the rest of a settled pass.
// Node keys that do not parse match no device key.
std::map<wg::Key, const ReconcileNode*> nodesByKey(const ReconcileNodeMap& nodes) {
  std::map<wg::Key, const ReconcileNode*> out;
  for (const auto& [text, node] : nodes)
    if (auto key = tunnel::parseKey(text)) out.emplace(*key, &node);
  return out;
}

// The clients the online servers list: one entry per key, the address
// from the last server that lists it. Sorted by binary key for lookups; a
// key that does not parse is kept by its text, so that adding it fails
// the way it always did.
struct OnlineClient {
  wg::Key key;
  const cluster::OnlinePeer* peer;
};
struct OnlineClients {
  std::vector<OnlineClient> parsed;  // by key, unique
  std::map<std::string, const cluster::OnlinePeer*> unparsed;

  bool contains(const wg::Key& key) const { return find(key) != nullptr; }
  const cluster::OnlinePeer* find(const wg::Key& key) const {
    auto it = std::lower_bound(parsed.begin(), parsed.end(), key,
                               [](const OnlineClient& c, const wg::Key& k) { return c.key < k; });
    return it != parsed.end() && it->key == key ? it->peer : nullptr;
  }
};

OnlineClients onlineClients(const std::vector<cluster::ServerStatus>& servers) {
  OnlineClients out;
  for (const auto& server : servers) {
    for (const auto& peer : server.OnlinePeers) {
      if (auto key = tunnel::parseKey(peer.PublicKey)) {
        out.parsed.push_back({*key, &peer});
      } else {
        out.unparsed[peer.PublicKey] = &peer;
      }
    }
  }
  std::stable_sort(out.parsed.begin(), out.parsed.end(),
                   [](const OnlineClient& a, const OnlineClient& b) { return a.key < b.key; });
  // The last of equal keys is the later server's report.
  std::vector<OnlineClient> unique;
  unique.reserve(out.parsed.size());
  for (auto& c : out.parsed) {
    if (!unique.empty() && unique.back().key == c.key) {
      unique.back() = c;
    } else {
      unique.push_back(c);
    }
  }
  out.parsed = std::move(unique);
  return out;
}

bool containsKey(const std::vector<wg::Key>& sorted, const wg::Key& key) {
  return std::binary_search(sorted.begin(), sorted.end(), key);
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
  s.readDevice = [&tunnel] { return tunnel::RecentDevice(tunnel); };
  return s;
}

util::Status CheckPeers(const ReconcileSources& sources) {
  if (!sources.tunnel) return util::fail(kNoTunnelConfiguration);
  auto device = sources.readDevice ? sources.readDevice() : readOwnDevice(*sources.tunnel);
  if (!device) return util::fail(util::Error::wrap(kTunnelDown, device.error()));
  if (!sources.db) return util::fail("reconcile: no database");
  util::Status damaged = util::ok();
  auto nodes = readNodes(*sources.db, damaged);
  if (!nodes) return util::fail(nodes.error());
  // One refused peer (an address still held by a stale key) must not keep
  // every later peer and network of the pass off the device: the pass goes
  // on and reports the first failure.
  const auto& devicePeers = (*device)->peers;
  auto peers = handleUserAndNodes(sources, devicePeers, *nodes);
  auto networks = handelProxyNet(sources, devicePeers, *nodes);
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
  const auto online = onlineClients(*servers);
  const auto nodeKeys = nodesByKey(nodes);

  const auto now = nowOf(sources);
  std::vector<wg::Key> present;  // on the device, sorted below
  present.reserve(devicePeers.size());
  std::vector<std::string> stale;
  for (const auto& peer : devicePeers) {
    present.push_back(peer.publicKey);
    if (isPeerLive(peer, now)) continue;
    if (auto node = nodeKeys.find(peer.publicKey); node != nodeKeys.end()) {
      if (node->second->row.TypeName == "connector")
        stripQuietConnector(tunnel, keyToBase64(peer.publicKey), *node->second, peer);
      continue;
    }
    if (online.contains(peer.publicKey)) continue;
    auto key = keyToBase64(peer.publicKey);
    if (isWaiting(sources, key)) continue;
    logs::manage().println("[DEBUG] 准备下线节点:", key);
    stale.push_back(std::move(key));
  }
  std::sort(present.begin(), present.end());
  // In one change: thousands of clients leaving at once made a device
  // call each. Gone already, or the next pass tries again.
  (void)OfflineMany(tunnel, stale);

  // The additions of a pass go to the device in one change each for
  // clients and nodes: thousands of peers online elsewhere made one
  // device read and one change per peer. Clients go in the order of their
  // Base64 keys, as they always have (it decides which of two asking for
  // one address gets it, and which wait for a later pass).
  // A peer reported without an address in the pool cannot be routed to;
  // adding it would fail every pass on every server, so it waits. One
  // reported with a range (installed by a server that took a range as a
  // user's address) is never copied: its owner could send from every
  // address of the range here too.
  const util::IpNet pool = tunnel.config().snapshot().TunnelNet;
  auto addable = [&pool](const cluster::OnlinePeer& peer) {
    if (peer.TunnelAddress.empty()) return false;
    if (tunnel::isSingleTunnelAddress(peer.TunnelAddress, pool)) return true;
    logs::manage().println("[错误]在线节点地址不是单个安全网络地址，不添加:", peer.PublicKey,
                           util::quoted(peer.TunnelAddress));
    return false;
  };
  std::vector<const cluster::OnlinePeer*> absent;
  for (const auto& c : online.parsed) {
    if (!containsKey(present, c.key) && addable(*c.peer)) absent.push_back(c.peer);
  }
  for (const auto& [text, peer] : online.unparsed)
    if (addable(*peer)) absent.push_back(peer);
  std::sort(absent.begin(), absent.end(), [](const cluster::OnlinePeer* a, const cluster::OnlinePeer* b) {
    return a->PublicKey < b->PublicKey;
  });
  std::vector<PeerConf> clients;
  for (const auto* c : absent) {
    if (clients.size() >= sources.maxClientAdditions) break;  // a later pass adds the rest
    PeerConf peer;
    peer.PublicKey = c->PublicKey;
    peer.AllowedIPs = {c->TunnelAddress};
    clients.push_back(std::move(peer));
  }
  util::Status first = util::ok();
  if (!clients.empty()) first = OnlineMany(tunnel, clients);

  // A node that is on the device, or online elsewhere as a client (added
  // above or held back), is not added as a node.
  std::vector<PeerConf> nodePeers;
  for (const auto& [text, node] : nodes) {
    if (auto key = tunnel::parseKey(text)) {
      if (containsKey(present, *key)) continue;
      if (const auto* c = online.find(*key); c && !c->TunnelAddress.empty()) continue;
    } else if (auto c = online.unparsed.find(text); c != online.unparsed.end() && !c->second->TunnelAddress.empty()) {
      continue;
    }
    PeerConf peer;
    peer.PublicKey = text;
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
  const auto nodeKeys = nodesByKey(nodes);
  std::set<const ReconcileNode*> liveNodes;
  std::set<std::string> carried;
  for (const auto& peer : devicePeers) {
    auto node = nodeKeys.find(peer.publicKey);
    if (node == nodeKeys.end() || !isPeerLive(peer, now)) continue;
    liveNodes.insert(node->second);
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
  const auto clusterAddresses = sources.clusterAddresses ? sources.clusterAddresses() : std::vector<std::string>{};
  std::set<std::string> refused;
  auto usable = [&](const std::string& text) {
    auto parsed = util::IpNet::parseCidr(text);
    auto conflict = parsed ? tunnel::proxyNetConflict(*parsed, clusterAddresses, pool) : std::nullopt;
    if (!conflict) return true;
    if (refused.insert(text).second) logs::manage().println("[错误]代理网络不交给连接器:", text + *conflict);
    return false;
  };
  for (const auto& [key, node] : nodes) {
    byTunnel[node.row.TunnelAddress] = &node;
    if (!liveNodes.contains(&node)) continue;
    for (const auto& net : node.proxyNets) {
      if (carried.contains(net) || !usable(net)) continue;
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
