// IP addresses and networks with the text forms used on the wire and in the
// database ("100.100.7.23", "100.100.7.23/32", "10.1.0.0/24").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace veyra::util {

// An IPv4 address (4 bytes), an IPv6 address (16 bytes, possibly an
// IPv4-mapped one) or no address (0 bytes).
struct IpAddr {
  std::vector<std::uint8_t> bytes;

  static std::optional<IpAddr> parse(std::string_view text);
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IpAddr{{a, b, c, d}};
  }
  static IpAddr fromV4Number(std::uint32_t n);

  bool empty() const { return bytes.empty(); }
  // The four IPv4 bytes of a 4-byte or IPv4-mapped 16-byte address.
  std::optional<std::array<std::uint8_t, 4>> to4() const;
  bool isV4() const { return to4().has_value(); }
  bool isLoopback() const;
  // Dotted text for IPv4, RFC 5952 text for IPv6, "" for no address.
  std::string toText() const;
  static std::optional<IpAddr> fromText(std::string_view text) {
    if (text.empty()) return IpAddr{};
    return parse(text);
  }

  bool operator==(const IpAddr& o) const;
};

// A network: an address and a mask of the same family width.
struct IpNet {
  IpAddr IP;
  std::vector<std::uint8_t> Mask;

  // "a.b.c.d/n" or IPv6 "x::/n"; the address is masked to the network
  // number. Fails with "invalid CIDR address: <text>".
  static Result<IpNet> parseCidr(std::string_view text);
  static std::vector<std::uint8_t> cidrMask(int ones, int bits);

  // Prefix length, or -1 when the mask is not a run of ones.
  int prefixLength() const;
  bool contains(const IpAddr& ip) const;
  // "a.b.c.d/n"; a non-canonical mask is written in hexadecimal.
  std::string toText() const;
  bool operator==(const IpNet& o) const = default;
};

}  // namespace veyra::util
