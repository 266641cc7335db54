#include "tunnel/peers.hpp"

#include <fmt/format.h>

#include <optional>
#include <semaphore>
#include <set>

#include "log/logger.hpp"
#include "tunnel/addressing.hpp"
#include "tunnel/convert.hpp"
#include "tunnel/desired_peers.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/seams.hpp"
#include "util/text.hpp"
#include "wg/uapi.hpp"

namespace veyra::tunnel {
namespace {

// Device calls of this process at once. The user-space device serves the
// process that started it on kUapiReservedConnections connections and turns
// any beyond them away (EBUSY, or a closed socket mid-write); a burst of
// logins makes two or three calls each, so the calls queue here instead of
// failing there. A kernel device answers as fast as the wait costs.
std::counting_semaphore<wg::kUapiReservedConnections> deviceCallSlots(wg::kUapiReservedConnections);

struct DeviceCallSlot {
  DeviceCallSlot() { deviceCallSlots.acquire(); }
  ~DeviceCallSlot() { deviceCallSlots.release(); }
  DeviceCallSlot(const DeviceCallSlot&) = delete;
  DeviceCallSlot& operator=(const DeviceCallSlot&) = delete;
};

// "[a b c]", the way lists of networks appear in the log.
std::string listText(const std::vector<util::IpNet>& nets) {
  return util::bracketList(nets, [](const util::IpNet& n) { return n.toText(); });
}

std::string routesText(const std::vector<RouteEntry>& routes) {
  return util::bracketList(routes, [](const RouteEntry& r) {
    return "{" + r.Dst.toText() + " " + r.GateWay + " " + r.Interface + "}";
  });
}

std::vector<util::IpNet> proxyNetworksOf(const std::vector<util::IpNet>& nets) {
  std::vector<util::IpNet> out;
  for (const auto& n : nets)
    if (!IsTunnelNetContainNet(n)) out.push_back(n);
  return out;
}

util::Result<RouteEntry> addRoute(const util::IpNet& dst, const cWGConfig& conf) {
  RouteEntry entry;
  entry.Dst = dst;
  entry.GateWay = conf.TunnelIP.toText() + "/32";
  entry.Interface = conf.TunnelName;
  if (auto st = entry.Add(); !st) {
    return util::fail(util::Error::wrap(
        fmt::format("添加路由{} {} {} 时错误：{}", dst.toText(), entry.GateWay, entry.Interface, st.error().message()),
        st.error()));
  }
  return entry;
}

util::Status delRoute(const util::IpNet& dst) {
  RouteEntry entry;
  entry.Dst = dst;
  if (auto st = entry.Del(); !st) {
    return util::fail(
        util::Error::wrap(fmt::format("删除路由{}  时错误：{}", dst.toText(), st.error().message()), st.error()));
  }
  return util::ok();
}

}  // namespace

util::Result<wg::DeviceSnapshot> GetDevice() {
  DeviceCallSlot slot;
  auto client = openConfigClient();
  if (!client) return util::fail(client.error());
  return (*client)->GetDevice(CWGConfig().snapshot().TunnelName);
}

util::Status SetDevice(const wg::DeviceConfig& change) {
  DeviceCallSlot slot;
  auto client = openConfigClient();
  if (!client) return util::fail(client.error());
  return (*client)->SetDevice(CWGConfig().snapshot().TunnelName, change);
}

util::Status Online(const PeerConf& peer) { return OnlineMany({peer}); }

util::Status OnlineMany(const std::vector<PeerConf>& peers) {
  std::optional<util::Error> firstError;
  auto failed = [&](util::Error e) {
    if (!firstError) firstError = std::move(e);
  };
  struct Wanted {
    PeerConf conf;
    wg::PeerConfig converted;
    std::string key;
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
  if (wanted.empty()) return firstError ? util::Status(util::fail(*firstError)) : util::ok();

  // One read of the device for the whole batch: with thousands of peers a
  // read per added peer made a pass quadratic.
  auto device = GetDevice();
  if (!device) return util::fail(util::Error::wrap("系统错误，无法获取安全网络", device.error()));
  std::set<wg::Key> keys;
  std::set<std::string> held;  // every allowed network on the device, as text
  for (const auto& present : device->peers) {
    keys.insert(present.publicKey);
    for (const auto& n : present.allowedIps) held.insert(n.toText());
  }

  wg::DeviceConfig change;
  std::vector<const Wanted*> applied;
  for (const auto& w : wanted) {
    // Exact equality only: an overlapping network is the administrator's
    // choice (a narrower route through another peer), not a conflict.
    if (keys.contains(w.converted.publicKey)) {
      failed(util::Error(fmt::format("节点{}已经在线", w.key)));
      continue;
    }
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
    auto routes = AddRoutes(proxyNetworksOf(w.converted.allowedIps));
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
    if (auto st = SetDevice(change); !st)
      return util::fail(util::Error::wrap("添加节点错误：" + st.error().message(), st.error()));
  }
  for (const auto* w : applied) {
    logs::wg().println("成功上线：", w->key);
    PeerConf desired = w->conf;
    desired.PublicKey = w->key;
    desiredPeers().put(desired);
  }
  return firstError ? util::Status(util::fail(*firstError)) : util::ok();
}

util::Status Offline(const std::string& publicKey) {
  logs::wg().println(publicKey, "请求下线");
  // Unwanted from now on, even when the device cannot be told (a tunnel
  // being restarted must not bring the peer back).
  desiredPeers().erase(publicKey);
  auto device = GetDevice();
  if (!device) return util::fail(util::Error::wrap("系统错误，无法获取安全网络", device.error()));

  const wg::PeerSnapshot* found = nullptr;
  for (const auto& p : device->peers) {
    if (keyToBase64(p.publicKey) == publicKey) {
      found = &p;
      break;
    }
  }
  if (!found) return util::fail("未找到该节点");
  const auto proxyNets = proxyNetworksOf(found->allowedIps);

  if (auto st = DelRunTimePeer(publicKey); !st)
    return util::fail(util::Error::wrap("删除错误：" + st.error().message(), st.error()));
  logs::wg().println("成功下线：", publicKey);

  if (!proxyNets.empty()) {
    if (auto st = DelRoutes(proxyNets); !st)
      return util::fail(util::Error::wrap("删除代理网络路由错误:" + st.error().message(), st.error()));
    logs::wg().println("删除peer时成功删除相关路由：", listText(proxyNets));
  }
  return util::ok();
}

util::Status EditRuntimePeer(const std::string& publicKey, bool replace, const std::vector<std::string>& networks) {
  auto key = parseKey(publicKey);
  if (!key) return util::fail(key.error());
  wg::PeerConfig peer;
  peer.publicKey = *key;
  peer.updateOnly = true;
  peer.replaceAllowedIps = replace;
  for (const auto& text : networks) {
    auto n = util::IpNet::parseCidr(text);
    if (!n) return util::fail(n.error());
    peer.allowedIps.push_back(*n);
  }
  wg::DeviceConfig change;
  change.peers.push_back(std::move(peer));
  if (auto st = SetDevice(change); !st) return st;
  desiredPeers().editAllowed(publicKey, replace, networks);
  return util::ok();
}

util::Status DelRunTimePeer(const std::string& publicKey) {
  auto key = parseKey(publicKey);
  if (!key) return util::fail(key.error());
  wg::PeerConfig peer;
  peer.publicKey = *key;
  peer.remove = true;
  desiredPeers().erase(publicKey);
  wg::DeviceConfig change;
  change.peers.push_back(peer);
  return SetDevice(change);
}

AllowedIPSplit ParseAllowedIP(const std::vector<util::IpNet>& networks) {
  AllowedIPSplit out;
  for (const auto& n : networks) {
    if (IsTunnelNetContainNet(n)) {
      out.tunnelNets.push_back(n);
      continue;
    }
    // A network handed in with host bits set (10.1.2.3/24) becomes the
    // route destination 10.1.2.0/24 the kernel would accept.
    auto normal = util::IpNet::parseCidr(n.toText());
    out.proxyNets.push_back(normal ? *normal : n);
  }
  if (out.tunnelNets.empty()) out.status = util::fail("no tunnel ip");
  return out;
}

util::Result<std::vector<RouteEntry>> AddRoutes(const std::vector<util::IpNet>& networks) {
  const auto conf = CWGConfig().snapshot();
  std::vector<RouteEntry> added;
  for (const auto& n : networks) {
    auto entry = addRoute(n, conf);
    if (!entry) return util::fail(entry.error());
    added.push_back(std::move(*entry));
  }
  return added;
}

util::Status DelRoutes(const std::vector<util::IpNet>& networks) {
  for (const auto& n : networks)
    if (auto st = delRoute(n); !st) return st;
  return util::ok();
}

util::Status AddStrRoutes(const std::vector<std::string>& networks) {
  const auto conf = CWGConfig().snapshot();
  for (const auto& text : networks) {
    auto n = util::IpNet::parseCidr(text);
    if (!n) return util::fail(util::Error::wrap("添加路由时错误：" + n.error().message(), n.error()));
    if (auto entry = addRoute(*n, conf); !entry) return util::fail(entry.error());
  }
  return util::ok();
}

util::Status DelStrRoutes(const std::vector<std::string>& networks) {
  for (const auto& text : networks) {
    auto n = util::IpNet::parseCidr(text);
    if (!n) return util::fail(util::Error::wrap("删除路由时错误：" + n.error().message(), n.error()));
    if (auto st = delRoute(*n); !st) return st;
  }
  return util::ok();
}

}  // namespace veyra::tunnel
