// IP addresses and networks with the text forms used on the wire and in the
// database ("100.100.7.23", "100.100.7.23/32", "10.1.0.0/24").
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

struct sockaddr;
struct sockaddr_storage;

namespace veyra::util {

// An IPv4 address (4 bytes), an IPv6 address (16 bytes, possibly an
// IPv4-mapped one) or no address (0 bytes). A plain value of fixed size:
// the WireGuard device copies one per received datagram, so it never
// allocates. Other lengths up to 16 bytes can be held (a mask read as an
// address) and are refused by whoever needs a real address.
class IpAddr {
 public:
  static constexpr std::size_t kMaxBytes = 16;

  constexpr IpAddr() = default;
  // Raw bytes in network order; more than kMaxBytes gives no address.
  IpAddr(std::initializer_list<std::uint8_t> raw) : IpAddr(fromBytes(std::span(raw.begin(), raw.size()))) {}
  static IpAddr fromBytes(std::span<const std::uint8_t> raw);

  static std::optional<IpAddr> parse(std::string_view text);
  static constexpr IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddr out;
    out.bytes_ = {a, b, c, d};
    out.size_ = 4;
    return out;
  }
  static IpAddr fromV4Number(std::uint32_t n);
  // The address (and, when asked, the port) of an AF_INET or AF_INET6
  // socket address; nullopt for any other family. `sa` must be as long as
  // its family's structure.
  static std::optional<IpAddr> fromSockaddr(const sockaddr* sa, std::uint16_t* port = nullptr);

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }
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

  // Writes the socket address for this address and `port` into `out` (an
  // IPv4 or IPv4-mapped address as AF_INET) and returns its length; 0 when
  // this is neither an IPv4 nor an IPv6 address.
  unsigned toSockaddr(std::uint16_t port, sockaddr_storage& out) const;

  // An IPv4 address and its IPv4-mapped IPv6 form are the same address.
  bool operator==(const IpAddr& o) const;
  std::strong_ordering operator<=>(const IpAddr& o) const;
  std::size_t hash() const;

 private:
  // The 4-byte form of an IPv4-mapped address, otherwise itself.
  IpAddr unmapped() const;

  std::array<std::uint8_t, kMaxBytes> bytes_{};
  std::uint8_t size_ = 0;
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

template <>
struct std::hash<veyra::util::IpAddr> {
  std::size_t operator()(const veyra::util::IpAddr& a) const noexcept { return a.hash(); }
};
