/*
 * Puts peers on the WireGuard device, takes them off and edits them, along with the system routes
 * for networks outside the tunnel pool. Device access goes through GetDevice and SetDevice, which
 * keep the device index current; the batch functions consult that index first and read the device
 * only while it is unknown. Changes that succeed are recorded in the desired peers, whereas
 * removals are recorded there before the device is told. Batches go on past a rejected peer and
 * return the first error.
 */
#include "tunnel/peers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "log/logger.hpp"
#include "tunnel/addressing.hpp"
#include "tunnel/convert.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/tunnel.hpp"
#include "util/text.hpp"

namespace veyra::tunnel {
namespace {

// "[a b c]", the way lists of networks appear in the log.
std::string listText(const std::vector<util::IpNet>& nets) {
  return util::bracketList(nets, [](const util::IpNet& n) { return n.toText(); });
}

std::string routesText(const std::vector<RouteEntry>& routes) {
  return util::bracketList(routes, [](const RouteEntry& r) {
    return "{" + r.Dst.toText() + " " + r.GateWay + " " + r.Interface + "}";
  });
}

// The networks outside the pool, in their given order. Only these get a route of their own when a
// peer comes online, and lose it when the peer goes.
std::vector<util::IpNet> proxyNetworksOf(const util::IpNet& pool, const std::vector<util::IpNet>& nets) {
  std::vector<util::IpNet> out;
  for (const auto& n : nets)
    if (!IsTunnelNetContainNet(pool, n)) out.push_back(n);
  return out;
}

util::Result<RouteEntry> addRoute(util::ProcessRunner& runner, const util::IpNet& dst, const cWGConfig& conf) {
  RouteEntry entry;
  entry.Dst = dst;
  entry.GateWay = conf.TunnelIP.toText() + "/32";
  entry.Interface = conf.TunnelName;
  if (auto st = entry.Add(runner); !st) {
    return util::fail(util::Error::wrap(
        fmt::format("添加路由{} {} {} 时错误：{}", dst.toText(), entry.GateWay, entry.Interface, st.error().message()),
        st.error()));
  }
  return entry;
}

// Names the route by destination alone, so unlike addRoute it needs no tunnel configuration.
util::Status delRoute(util::ProcessRunner& runner, const util::IpNet& dst) {
  RouteEntry entry;
  entry.Dst = dst;
  if (auto st = entry.Del(runner); !st) {
    return util::fail(
        util::Error::wrap(fmt::format("删除路由{}  时错误：{}", dst.toText(), st.error().message()), st.error()));
  }
  return util::ok();
}

// One peer of a batch in three forms: as the caller gave it, as the device takes it, and its key
// encoded again from the decoded bytes, which is the text used in logs and records.
struct Wanted {
  PeerConf conf;
  wg::PeerConfig converted;
  std::string key;
};

// What OnlineMany checks a batch against: the keys on the device and the
// networks their peers hold (as text). From the index, only the batch's
// own keys and networks are looked up; without it, the device is read.
struct Taken {
  std::set<wg::Key> keys;
  std::set<std::string> held;
};

util::Result<Taken> takenOnDevice(Tunnel& tunnel, const std::vector<Wanted>& wanted) {
  Taken taken;
  const bool known = tunnel.deviceIndex().read([&](const DeviceIndex::Peers& peers) {
    for (const auto& w : wanted) {
      if (peers.allowed.contains(w.converted.publicKey)) taken.keys.insert(w.converted.publicKey);
      for (const auto& n : w.converted.allowedIps) {
        auto text = n.toText();
        if (peers.holder.contains(text)) taken.held.insert(std::move(text));
      }
    }
  });
  // The index lock is free again here. GetDevice takes it in stamp() and refresh(), so calling it
  // from inside the callback would deadlock.
  if (known) return taken;
  auto device = GetDevice(tunnel);
  if (!device) return util::fail(device.error());
  for (const auto& present : device->peers) {
    taken.keys.insert(present.publicKey);
    for (const auto& n : present.allowedIps) taken.held.insert(n.toText());
  }
  return taken;
}

// The allowed networks of those of `publicKeys` (Base64) the device has;
// from the index, else from one read.
util::Result<std::map<std::string, std::vector<util::IpNet>>> allowedOnDevice(
    Tunnel& tunnel, const std::vector<std::string>& publicKeys) {
  std::map<std::string, std::vector<util::IpNet>> found;
  const bool known = tunnel.deviceIndex().read([&](const DeviceIndex::Peers& peers) {
    for (const auto& text : publicKeys) {
      auto key = parseKey(text);
      // A text that is no key is simply missing from the result; OfflineMany then reports it as
      // not found.
      if (!key) continue;
      if (auto it = peers.allowed.find(*key); it != peers.allowed.end()) found[text] = it->second;
    }
  });
  if (known) return found;
  auto device = GetDevice(tunnel);
  if (!device) return util::fail(device.error());
  const std::set<std::string> wanted(publicKeys.begin(), publicKeys.end());
  for (const auto& p : device->peers) {
    auto text = keyToBase64(p.publicKey);
    if (wanted.contains(text)) found[text] = p.allowedIps;
  }
  return found;
}

}  // namespace

util::Result<wg::DeviceSnapshot> GetDevice(Tunnel& tunnel) {
  auto client = tunnel.clients().lease();
  if (!client) return util::fail(client.error());
  // Taken before the read: a change recorded while the read runs makes refresh() ignore the
  // result, which may not contain that change.
  const auto stamp = tunnel.deviceIndex().stamp();
  auto device = (*client)->GetDevice(tunnel.config().snapshot().TunnelName);
  if (!device) {
    client->discard();
    return device;
  }
  tunnel.deviceIndex().refresh(*device, stamp);
  return device;
}

util::Result<SharedSnapshot> RecentDevice(Tunnel& tunnel) {
  // The stamp is an argument, so it is taken before get() runs and describes the index as it was
  // before any read started by this call.
  return tunnel.sharedRead().get([&tunnel] { return GetDevice(tunnel); }, tunnel.deviceIndex().stamp());
}

util::Status SetDevice(Tunnel& tunnel, const wg::DeviceConfig& change) {
  auto client = tunnel.clients().lease();
  if (!client) return util::fail(client.error());
  auto st = (*client)->SetDevice(tunnel.config().snapshot().TunnelName, change);
  if (!st) {
    // Possibly half applied: what the device holds is known again only
    // from the next read.
    client->discard();
    tunnel.deviceIndex().invalidate();
    return st;
  }
  // Recorded only after the device accepted the change, so the index does not run ahead of the
  // device.
  tunnel.deviceIndex().applied(change);
  return st;
}

util::Result<wg::DeviceSnapshot> DeviceHolding(Tunnel& tunnel, const std::string& net) {
  if (auto known = tunnel.deviceIndex().holding(net)) return *known;
  auto device = GetDevice(tunnel);
  if (!device) return device;
  // Reduces the full read to what the index would have answered: the device's public key and just
  // the peers that list exactly this network. No match leaves an empty peer list, not an error.
  std::erase_if(device->peers, [&](const wg::PeerSnapshot& p) {
    return std::none_of(p.allowedIps.begin(), p.allowedIps.end(),
                        [&](const util::IpNet& n) { return n.toText() == net; });
  });
  return device;
}

util::Status Online(Tunnel& tunnel, const PeerConf& peer) { return OnlineMany(tunnel, {peer}); }

// Works in three steps: convert the peers, check each one and add its routes, then send all
// accepted peers as a single device change. A peer that fails conversion, a check or its routes is
// left out and the others go on, so an error result does not mean that nobody came online.
util::Status OnlineMany(Tunnel& tunnel, const std::vector<PeerConf>& peers) {
  std::optional<util::Error> firstError;
  auto failed = [&](util::Error e) {
    if (!firstError) firstError = std::move(e);
  };
  std::vector<Wanted> wanted;
  for (const auto& peer : peers) {
    auto converted = ConvertPeerConfig(peer);
    if (!converted) {
      failed(converted.error());
      continue;
    }
    std::string key = keyToBase64(converted->publicKey);
    logs::wg().println("key：[", key, "]", listText(converted->allowedIps), "请求上线");
    wanted.push_back({peer, std::move(*converted), std::move(key)});
  }
  // Nothing to check: either the batch was empty, which succeeds, or each peer in it failed to
  // convert.
  if (wanted.empty()) return firstError ? util::Status(util::fail(*firstError)) : util::ok();

  // The device's keys and networks from the index this process keeps, or
  // from one read for the whole batch: with thousands of peers a read per
  // added peer made a pass quadratic, and a read per login made logins
  // slow down with every peer online.
  auto taken = takenOnDevice(tunnel, wanted);
  if (!taken) return util::fail(util::Error::wrap("系统错误，无法获取安全网络", taken.error()));
  auto& keys = taken->keys;
  auto& held = taken->held;

  wg::DeviceConfig change;
  // Points into `wanted`, which must not grow or be reordered from here on.
  std::vector<const Wanted*> applied;
  // Read once: a copy of the record per peer showed in passes adding
  // thousands.
  const util::IpNet pool = tunnel.config().snapshot().TunnelNet;
  for (const auto& w : wanted) {
    // Exact equality only: an overlapping network is the administrator's
    // choice (a narrower route through another peer), not a conflict.
    if (keys.contains(w.converted.publicKey)) {
      failed(util::Error(fmt::format("节点{}已经在线", w.key)));
      continue;
    }
    // Points into the `held` set, and is used before this pass inserts anything there.
    const std::string* conflict = nullptr;
    for (const auto& n : w.converted.allowedIps) {
      auto it = held.find(n.toText());
      if (it != held.end()) {
        conflict = &*it;
        break;
      }
    }
    if (conflict) {
      failed(util::Error(fmt::format("安全网络地址冲突,{}已经存在", *conflict)));
      continue;
    }
    // Routes come before the device change, so a peer whose routes fail is never sent to the
    // device.
    const auto proxyNets = proxyNetworksOf(pool, w.converted.allowedIps);
    auto routes = proxyNets.empty() ? util::Result<std::vector<RouteEntry>>(std::vector<RouteEntry>{})
                                    : AddRoutes(tunnel, proxyNets);
    if (!routes) {
      failed(util::Error::wrap("添加路由错误：" + routes.error().message(), routes.error()));
      continue;
    }
    if (!routes->empty()) logs::wg().println("成功添加相关路由：", routesText(*routes));
    keys.insert(w.converted.publicKey);
    for (const auto& n : w.converted.allowedIps) held.insert(n.toText());
    change.peers.push_back(w.converted);
    applied.push_back(&w);
  }

  if (!applied.empty()) {
    if (auto st = SetDevice(tunnel, change); !st)
      return util::fail(util::Error::wrap("添加节点错误：" + st.error().message(), st.error()));
  }
  std::vector<PeerConf> desired;
  for (const auto* w : applied) {
    logs::wg().println("成功上线：", w->key);
    desired.push_back(w->conf);
    // Recorded under the re-encoded key, the same text that was logged, whatever form the caller
    // used.
    desired.back().PublicKey = w->key;
  }
  // Reached only when the device took the change; after a failed SetDevice none of the batch
  // becomes wanted.
  tunnel.desiredPeers().put(desired);
  return firstError ? util::Status(util::fail(*firstError)) : util::ok();
}

util::Status Offline(Tunnel& tunnel, const std::string& publicKey) {
  return OfflineMany(tunnel, {publicKey});
}

// Removes a batch in a fixed order: forget the peers as wanted, look up their networks, drop them
// from the device, then delete their routes. Keys that are not found are skipped and the rest
// still go offline.
util::Status OfflineMany(Tunnel& tunnel, const std::vector<std::string>& publicKeys) {
  if (publicKeys.empty()) return util::ok();
  for (const auto& key : publicKeys) logs::wg().println(key, "请求下线");
  // Unwanted from now on, even when the device cannot be told (a tunnel
  // being restarted must not bring the peer back).
  tunnel.desiredPeers().erase(publicKeys);
  // Must come before the device change: afterwards neither the index nor the device knows the
  // networks whose routes are to be deleted.
  auto allowed = allowedOnDevice(tunnel, publicKeys);
  if (!allowed) return util::fail(util::Error::wrap("系统错误，无法获取安全网络", allowed.error()));

  std::optional<util::Error> firstError;
  wg::DeviceConfig change;
  std::vector<std::string> removed;
  for (const auto& key : publicKeys) {
    auto parsed = parseKey(key);
    if (!allowed->contains(key) || !parsed) {
      if (!firstError) firstError = util::Error("未找到该节点");
      continue;
    }
    wg::PeerConfig peer;
    peer.publicKey = *parsed;
    peer.remove = true;
    change.peers.push_back(peer);
    removed.push_back(key);
  }
  // The list was not empty and each key in it was rejected, so firstError is set here.
  if (removed.empty()) return util::fail(*firstError);
  // One change for the whole batch: a pass dropping thousands of peers
  // made a device call (and once a read) for each.
  if (auto st = SetDevice(tunnel, change); !st)
    return util::fail(util::Error::wrap("删除错误：" + st.error().message(), st.error()));

  for (const auto& key : removed) {
    logs::wg().println("成功下线：", key);
    const auto proxyNets = proxyNetworksOf(tunnel.config().snapshot().TunnelNet, allowed->at(key));
    // A peer with only tunnel addresses had no route of its own added.
    if (proxyNets.empty()) continue;
    if (auto st = DelRoutes(tunnel, proxyNets); !st) {
      if (!firstError)
        firstError = util::Error::wrap("删除代理网络路由错误:" + st.error().message(), st.error());
      // The peer itself is already gone; a route failure is remembered and the next peer's routes
      // are still tried.
      continue;
    }
    logs::wg().println("删除peer时成功删除相关路由：", listText(proxyNets));
  }
  return firstError ? util::Status(util::fail(*firstError)) : util::ok();
}

// Changes the allowed networks of a peer in place and leaves system routes to the caller. With
// `replace` the given list becomes the whole list, so an empty one strips the peer of its
// networks; without it they are added.
util::Status EditRuntimePeer(Tunnel& tunnel, const std::string& publicKey, bool replace,
                             const std::vector<std::string>& networks) {
  auto key = parseKey(publicKey);
  if (!key) return util::fail(key.error());
  wg::PeerConfig peer;
  peer.publicKey = *key;
  // A key the device does not have is not created by an edit.
  peer.updateOnly = true;
  peer.replaceAllowedIps = replace;
  for (const auto& text : networks) {
    auto n = util::IpNet::parseCidr(text);
    // All networks are parsed before the device is touched, so one bad text leaves everything as
    // it was.
    if (!n) return util::fail(n.error());
    peer.allowedIps.push_back(*n);
  }
  wg::DeviceConfig change;
  change.peers.push_back(std::move(peer));
  if (auto st = SetDevice(tunnel, change); !st) return st;
  // Recorded last, so a change the device refused is not replayed onto a restored device.
  tunnel.desiredPeers().editAllowed(publicKey, replace, networks);
  return util::ok();
}

// Removes one peer without looking it up first and without touching routes, unlike OfflineMany. It
// stops being wanted even when the device call fails.
util::Status DelRunTimePeer(Tunnel& tunnel, const std::string& publicKey) {
  auto key = parseKey(publicKey);
  if (!key) return util::fail(key.error());
  wg::PeerConfig peer;
  peer.publicKey = *key;
  peer.remove = true;
  tunnel.desiredPeers().erase(publicKey);
  wg::DeviceConfig change;
  change.peers.push_back(peer);
  return SetDevice(tunnel, change);
}

AllowedIPSplit ParseAllowedIP(const util::IpNet& pool, const std::vector<util::IpNet>& networks) {
  AllowedIPSplit out;
  for (const auto& n : networks) {
    if (IsTunnelNetContainNet(pool, n)) {
      out.tunnelNets.push_back(n);
      continue;
    }
    // A network handed in with host bits set (10.1.2.3/24) becomes the
    // route destination 10.1.2.0/24 the kernel would accept.
    auto normal = util::IpNet::parseCidr(n.toText());
    out.proxyNets.push_back(normal ? *normal : n);
  }
  // The split is filled in even then: given only networks outside the pool, the caller gets them
  // in proxyNets next to the error.
  if (out.tunnelNets.empty()) out.status = util::fail("no tunnel ip");
  return out;
}

// Adds in list order and stops at the first failure. If the third of three fails, the first two
// stay in the system and the caller gets only the error.
util::Result<std::vector<RouteEntry>> AddRoutes(Tunnel& tunnel, const std::vector<util::IpNet>& networks) {
  // One snapshot for the whole call, so its routes share the same gateway and interface even if
  // the record changes meanwhile.
  const auto conf = tunnel.config().snapshot();
  std::vector<RouteEntry> added;
  for (const auto& n : networks) {
    auto entry = addRoute(tunnel.runner(), n, conf);
    if (!entry) return util::fail(entry.error());
    added.push_back(std::move(*entry));
  }
  return added;
}

// Stops at the first route that cannot be deleted; the ones after it are not tried.
util::Status DelRoutes(Tunnel& tunnel, const std::vector<util::IpNet>& networks) {
  for (const auto& n : networks)
    if (auto st = delRoute(tunnel.runner(), n); !st) return st;
  return util::ok();
}

// Each text is parsed just before its route is added, so a bad text in second place is found when
// the first route already exists.
util::Status AddStrRoutes(Tunnel& tunnel, const std::vector<std::string>& networks) {
  const auto conf = tunnel.config().snapshot();
  for (const auto& text : networks) {
    auto n = util::IpNet::parseCidr(text);
    if (!n) return util::fail(util::Error::wrap("添加路由时错误：" + n.error().message(), n.error()));
    if (auto entry = addRoute(tunnel.runner(), *n, conf); !entry) return util::fail(entry.error());
  }
  return util::ok();
}

// Parses and deletes one by one like AddStrRoutes, and the networks before a bad text have lost
// their routes by then.
util::Status DelStrRoutes(Tunnel& tunnel, const std::vector<std::string>& networks) {
  for (const auto& text : networks) {
    auto n = util::IpNet::parseCidr(text);
    if (!n) return util::fail(util::Error::wrap("删除路由时错误：" + n.error().message(), n.error()));
    if (auto st = delRoute(tunnel.runner(), *n); !st) return st;
  }
  return util::ok();
}

}  // namespace veyra::tunnel
