// Host routes as the ip program lists them, and the host's default address.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "codec/records.hpp"
#include "util/error.hpp"
#include "util/net.hpp"
#include "util/process.hpp"

namespace veyra::tunnel {

// One host route.
struct RouteEntry {
  util::IpNet Dst;      // "default" is 0.0.0.0/0
  std::string GateWay;  // after "via"
  std::string Interface;  // after "dev"
  std::string Proto;    // after "proto"
  std::string Metric;   // after "metric"

  static constexpr auto fields() {
    return std::tuple{codec::field("Dst", "dst", &RouteEntry::Dst),
                      codec::field("GateWay", "gate_way", &RouteEntry::GateWay),
                      codec::field("Interface", "interface", &RouteEntry::Interface),
                      codec::field("Proto", "proto", &RouteEntry::Proto),
                      codec::field("Metric", "metric", &RouteEntry::Metric)};
  }
  bool operator==(const RouteEntry&) const = default;

  // `ip -4 route add <Dst> dev <Interface>`. Needs Dst and Interface, else
  // "路由条目内容不足"; a failing command gives "exit status N".
  util::Status Add(util::ProcessRunner& runner) const;
  // `ip -4 route del <Dst>`. Needs Dst, else "路由条目内容不足".
  util::Status Del(util::ProcessRunner& runner) const;
};

// Parses the output of `ip -4 route list`. A line whose destination does
// not parse (broadcast, unreachable, ...) is skipped; a line of fewer than
// three fields fails the whole listing with
// "解析路由信息错误，信息不足3列:[f1 f2]".
util::Result<std::vector<RouteEntry>> parseRouteList(std::string_view output);

// The IPv4 routes of the host; a failing command gives "列举路由错误：<error>".
util::Result<std::vector<RouteEntry>> ListRouteEntry(util::ProcessRunner& runner);

// The first non-loopback IPv4 address, as dotted text, of an interface that
// carries a default route; "ip not found" when there is none. Listing and
// interface errors are returned unchanged.
util::Result<std::string> GetDefaultIP(util::ProcessRunner& runner);

}  // namespace veyra::tunnel
