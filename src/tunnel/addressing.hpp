// The secure network's address pool: first interface settings of a new
// server, allocation of free tunnel addresses, and pool membership.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel/wg_config.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/net.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::tunnel {

inline constexpr int kServerListenPort = 51920;

// Fresh interface settings for this server: a new key pair, TunnelIP with
// the pool's prefix length as the one address (the address itself, not the
// network), port 51920, no scripts. Key generation failing gives
// "gen key error".
util::Result<WGInterfaceConf> GenNewServerInterfaceConfig(const cWGConfig& conf);

// A uniform draw in [0, bound); bound is at least 1.
using RandomBelow = std::function<std::uint64_t(std::uint64_t bound)>;

// A free /32 of the pool as "a.b.c.d/32": at most five random draws, each
// skipped when it falls in the servers' range (the text of TunnelIP up to its
// last dot) or is already the tunnel_address of a user, node, asset or
// connector. Nothing is reserved, so two concurrent callers can get the
// same address; the unique columns reject the second insert. Fails with the database error,
// "gen ip range error" or "try 5 times fail ,can't assigned ip". Without
// `draw`, the system's secure generator draws.
util::Result<std::string> GetFreeTunnelIp(const util::Context& ctx, store::Database& db, const cWGConfig& conf);
util::Result<std::string> GetFreeTunnelIp(const util::Context& ctx, store::Database& db,
                                          const cWGConfig& conf, const RandomBelow& draw);

// True when `address` is one "a.b.c.d/32" (canonical dotted text) inside
// the pool. Whoever installs a member's stored address as a peer's allowed
// network checks it first: a range there would let one member send from
// every address it covers, administrators' included.
bool isSingleTunnelAddress(std::string_view address, const util::IpNet& pool);

// The allocator's rule for an address chosen by hand: isSingleTunnelAddress,
// outside the servers' range and not held by any user, node, asset or
// connector (the texts GetFreeTunnelIp skips). Fails with "安全网络地址错误：%q", "安全网络地址为服务器保留：%q",
// "安全网络地址已被占用：%q" (the address, cut to kShownAddressBytes) or
// the database error.
inline constexpr std::size_t kShownAddressBytes = 64;
util::Status CheckTunnelIp(const util::Context& ctx, store::Database& db, const cWGConfig& conf,
                           const std::string& address);

// Why `net` may not be a proxy network, or nullopt. Every server routes a
// proxy network into the tunnel: one covering a registry server's cluster
// address (`clusterAddresses`, dotted text) cuts that server off from
// heartbeats and replicated changes, one overlapping the pool takes
// members' addresses away from them. The reason reads " 包含集群服务器地址 %s"
// or " 与安全网络重叠".
std::optional<std::string> proxyNetConflict(const util::IpNet& net, const std::vector<std::string>& clusterAddresses,
                                            const util::IpNet& pool);

// True when `net` lies inside the pool: prefix at least the pool's and its
// address in the pool. A mask that is not a run of ones counts as /0.
bool IsTunnelNetContainNet(const util::IpNet& pool, const util::IpNet& net);

// The IPv4 address as a big-endian number. Fails with "need ipv4" for an
// absent or IPv6 address, "invalid ipv4 format" for a value of another size.
util::Result<std::uint32_t> inetAtoN(const util::IpAddr& address);

// The network number and the broadcast number of address/mask.
util::Result<std::pair<std::uint32_t, std::uint32_t>> ipRange(const util::IpAddr& address,
                                                              const std::vector<std::uint8_t>& mask);

}  // namespace veyra::tunnel
