/*
 * Handles IPv4 addresses of the tunnel pool both as numbers and as text. Allocation turns the pool
 * into a numeric range, draws an offset and converts the result back to text; the reserved and
 * occupied checks then work on that text. CheckTunnelIp applies the same two checks to an address
 * supplied by the caller. Because occupied addresses are compared as strings, the canonical
 * "a.b.c.d/32" spelling matters throughout. The remaining functions compare networks with the pool
 * and do the number conversion underneath.
 */
#include "tunnel/addressing.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "store/nodes.hpp"
#include "tunnel/keys.hpp"
#include "util/text.hpp"

namespace veyra::tunnel {
namespace {

constexpr int kFreeAddressTries = 5;

RandomBelow defaultDraw() {
  auto seed = static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
  std::random_device rd;
  std::uint64_t extra = (static_cast<std::uint64_t>(rd()) << 32 | rd()) >> 1;  // 63 bits
  auto engine = std::make_shared<std::mt19937_64>(seed + extra);
  return [engine](std::uint64_t bound) {
    // The distribution includes both ends, hence bound - 1; a bound of 0 would wrap around, so
    // callers must pass at least 1.
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(*engine);
  };
}

// The servers' range as a text prefix: TunnelIP up to, not including, its
// last dot. Without a dot (no IPv4 address) nothing is skipped.
std::optional<std::string> serverRangePrefix(const util::IpAddr& tunnelIP) {
  std::string text = tunnelIP.toText();
  auto dot = text.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return text.substr(0, dot);
}

// The allocator's skip rule: the dotted text of `address` begins with the
// servers' range.
bool inServerRange(const std::string& address, const std::optional<std::string>& skipPrefix) {
  return skipPrefix && address.starts_with(*skipPrefix);
}

// A single address "a.b.c.d/32" written the way the allocator writes it
// (the canonical dotted form), or nullopt.
std::optional<util::IpAddr> singleAddress(std::string_view text) {
  constexpr std::string_view kSuffix = "/32";
  if (!text.ends_with(kSuffix)) return std::nullopt;
  auto ip = util::IpAddr::parse(text.substr(0, text.size() - kSuffix.size()));
  // Writing the parsed address back and comparing rejects other spellings of the same address,
  // which would slip past the string lookup among the used ones.
  if (!ip || ip->bytes.size() != 4 || ip->toText() + std::string(kSuffix) != text) return std::nullopt;
  return ip;
}

}  // namespace

util::Result<WGInterfaceConf> GenNewServerInterfaceConfig(const cWGConfig& conf) {
  auto keys = GenerateKey();
  if (!keys) return util::fail("gen key error");
  WGInterfaceConf out;
  out.Addresses = {util::IpNet{conf.TunnelIP, conf.TunnelNet.Mask}.toText()};
  out.PrivateKey = keys->PrivateKey;
  out.ListenPort = kServerListenPort;
  return out;
}

util::Result<std::string> GetFreeTunnelIp(const util::Context& ctx, store::Database& db,
                                          const cWGConfig& conf, const RandomBelow& draw) {
  auto range = ipRange(conf.TunnelNet.IP, conf.TunnelNet.Mask);
  if (!range) return util::fail(range.error());
  // Loaded once before the draws, so the tries compare against one snapshot and cost a single
  // load.
  auto used = store::usedTunnelAddresses(db, ctx);
  if (!used) return util::fail(used.error());
  auto [first, last] = *range;
  // A /32 pool has first equal to last and fails here, which also keeps the draw's bound at 1 or
  // more.
  if (last <= first) return util::fail("gen ip range error");

  auto skipPrefix = serverRangePrefix(conf.TunnelIP);
  for (int i = 0; i < kFreeAddressTries; ++i) {
    // The bound excludes the broadcast address but not the network address.
    std::uint64_t r = draw(static_cast<std::uint64_t>(last - first));
    auto candidate = util::IpAddr::fromV4Number(first + static_cast<std::uint32_t>(r)).toText();
    if (inServerRange(candidate, skipPrefix)) continue;
    candidate += "/32";
    if (!used->contains(candidate)) return candidate;
  }
  return util::fail("try 5 times fail ,can't assigned ip");
}

util::Result<std::string> GetFreeTunnelIp(const util::Context& ctx, store::Database& db, const cWGConfig& conf) {
  return GetFreeTunnelIp(ctx, db, conf, defaultDraw());
}

bool isSingleTunnelAddress(std::string_view address, const util::IpNet& pool) {
  auto ip = singleAddress(address);
  return ip && pool.contains(*ip);
}

util::Status CheckTunnelIp(const util::Context& ctx, store::Database& db, const cWGConfig& conf,
                           const std::string& address) {
  auto shown = [&] { return util::quoted(address.substr(0, kShownAddressBytes)); };
  // Format and reserved range are tested before the database is read, so bad input costs no query.
  if (!isSingleTunnelAddress(address, conf.TunnelNet)) return util::fail("安全网络地址错误：" + shown());
  if (inServerRange(address, serverRangePrefix(conf.TunnelIP))) {
    return util::fail("安全网络地址为服务器保留：" + shown());
  }
  auto used = store::usedTunnelAddresses(db, ctx);
  if (!used) return util::fail(used.error());
  if (used->contains(address)) return util::fail("安全网络地址已被占用：" + shown());
  return util::ok();
}

std::optional<std::string> proxyNetConflict(const util::IpNet& net, const std::vector<std::string>& clusterAddresses,
                                            const util::IpNet& pool) {
  for (const auto& text : clusterAddresses) {
    auto address = util::IpAddr::parse(text);
    // A cluster address that does not parse as an IP is passed over, not reported as a conflict.
    if (address && net.contains(*address)) return " 包含集群服务器地址 " + text;
  }
  if (net.contains(pool.IP) || pool.contains(net.IP)) return std::string(" 与安全网络重叠");
  return std::nullopt;
}

bool IsTunnelNetContainNet(const util::IpNet& pool, const util::IpNet& net) {
  int poolLength = std::max(pool.prefixLength(), 0);
  int length = std::max(net.prefixLength(), 0);
  return length >= poolLength && pool.contains(net.IP);
}

util::Result<std::uint32_t> inetAtoN(const util::IpAddr& address) {
  const auto& b = address.bytes;
  if (b.size() != 0 && b.size() != 4 && b.size() != 16) return util::fail("invalid ipv4 format");
  auto v4 = address.to4();
  if (!v4) return util::fail("need ipv4");
  return static_cast<std::uint32_t>((*v4)[0]) << 24 | static_cast<std::uint32_t>((*v4)[1]) << 16 |
         static_cast<std::uint32_t>((*v4)[2]) << 8 | static_cast<std::uint32_t>((*v4)[3]);
}

util::Result<std::pair<std::uint32_t, std::uint32_t>> ipRange(
    const util::IpAddr& address, const std::vector<std::uint8_t>& mask) {
  auto ip = inetAtoN(address);
  if (!ip) return util::fail(ip.error());
  // Tested before fromBytes, so a mask longer than the address storage never gets there.
  if (mask.size() > util::AddrBytes::kCapacity) return util::fail("invalid ipv4 format");
  auto m = inetAtoN(util::IpAddr::fromBytes(mask));
  if (!m) return util::fail(m.error());
  std::uint32_t network = *ip & *m;
  return std::pair{network, network | ~*m};
}

}  // namespace veyra::tunnel
