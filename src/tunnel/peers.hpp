// Peers and host routes of the running secure-network interface: reading
// and changing the device named TunnelName, bringing participants online
// and offline with routes for the networks behind them, editing a peer's
// allowed networks in place. Every call reads the device's name, the pool
// and the interface address from the configuration record of the tunnel
// it is given, at the time of the call.
//
// Device calls borrow a configuration client from the tunnel's pool (each
// keeps its connection to the device) and may run from several tasks at
// once. The keys and networks on the device come from the tunnel's index
// of it (tunnel/device_index.hpp) when known, else from a read. Nothing
// serialises these functions, and
// two Online calls for different keys asking for the same network can both
// pass the conflict check. Partial work is never rolled back.
#pragma once

#include <string>
#include <vector>

#include "tunnel/routes.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/wg_config.hpp"
#include "util/error.hpp"
#include "util/net.hpp"
#include "wg/device_config.hpp"

namespace veyra::tunnel {

// The device TunnelName as it is now. Failing to open the client or to find
// the device is returned unchanged.
util::Result<wg::DeviceSnapshot> GetDevice(Tunnel& tunnel);

// The device for the periodic jobs: one full read shared by the callers
// that ask within kSharedReadAge of its start, while this process changed
// nothing on the device (tunnel.hpp). A login or a change reads afresh
// through GetDevice or the index.
util::Result<SharedSnapshot> RecentDevice(Tunnel& tunnel);

// Applies `change` to the device TunnelName; absent values stay unchanged.
util::Status SetDevice(Tunnel& tunnel, const wg::DeviceConfig& change);

// The device TunnelName's keys with only the peers that hold `net` (as
// text): from the index when known, else read whole and filtered.
util::Result<wg::DeviceSnapshot> DeviceHolding(Tunnel& tunnel, const std::string& net);

// Adds one participant: refuses a key already present ("节点%s已经在线")
// and a requested network that a present peer already has, as text
// ("安全网络地址冲突,%s已经存在"); adds host routes for the networks
// outside the pool ("添加路由错误：%s"), then the peer ("添加节点错误：%s";
// the routes stay). A device that cannot be read gives
// "系统错误，无法获取安全网络".
util::Status Online(Tunnel& tunnel, const PeerConf& peer);

// Online for several participants with one read and one change of the
// device: each is checked as above against the device and the ones before
// it in the list. Those that pass are added together; the first refusal
// (or conversion error) is returned after that. A failing read or change
// fails the whole batch with the texts above.
util::Status OnlineMany(Tunnel& tunnel, const std::vector<PeerConf>& peers);

// Removes the peer with this Base64 key ("未找到该节点" when absent;
// "删除错误：%s"), then the routes of its networks outside the pool
// ("删除代理网络路由错误:%s").
util::Status Offline(Tunnel& tunnel, const std::string& publicKey);

// Offline for several peers with one change of the device: those the
// device has are removed together, then the routes of their networks go;
// a key it does not have gives "未找到该节点" after the others are done,
// and the first failure is returned.
util::Status OfflineMany(Tunnel& tunnel, const std::vector<std::string>& publicKeys);

// Changes the allowed networks of a peer that is present (an absent one is
// left absent): `replace` makes `networks` its whole list, otherwise they
// are added. Key and CIDR parse errors are returned unchanged.
util::Status EditRuntimePeer(Tunnel& tunnel, const std::string& publicKey, bool replace,
                             const std::vector<std::string>& networks);

// Removes the peer with this Base64 key; a key that does not parse is
// returned unchanged.
util::Status DelRunTimePeer(Tunnel& tunnel, const std::string& publicKey);

// A peer's allowed networks split into those inside the pool (as they are)
// and the rest (proxy networks, reduced to their network address).
struct AllowedIPSplit {
  std::vector<util::IpNet> tunnelNets;
  std::vector<util::IpNet> proxyNets;
  util::Status status;  // "no tunnel ip" when tunnelNets is empty
};
AllowedIPSplit ParseAllowedIP(const util::IpNet& pool, const std::vector<util::IpNet>& networks);

// Host routes through TunnelName, one per network, in order. The first
// failure stops with "添加路由%s %s %s 时错误：%s" / "删除路由%s  时错误：%s"
// and leaves the earlier routes in place.
util::Result<std::vector<RouteEntry>> AddRoutes(Tunnel& tunnel, const std::vector<util::IpNet>& networks);
util::Status DelRoutes(Tunnel& tunnel, const std::vector<util::IpNet>& networks);

// The same for CIDR texts; a text that does not parse stops with
// "添加路由时错误：%s" / "删除路由时错误：%s".
util::Status AddStrRoutes(Tunnel& tunnel, const std::vector<std::string>& networks);
util::Status DelStrRoutes(Tunnel& tunnel, const std::vector<std::string>& networks);

}  // namespace veyra::tunnel
