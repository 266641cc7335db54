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

// Up to 16 bytes held in place, zero beyond size(): the storage of an
// address, copied without allocating.
class AddrBytes {
 public:
  static constexpr std::size_t kCapacity = 16;

  constexpr AddrBytes() = default;
  // More than kCapacity bytes give an empty value.
  constexpr AddrBytes(std::initializer_list<std::uint8_t> raw) { assign(std::span(raw.begin(), raw.size())); }
  explicit constexpr AddrBytes(std::span<const std::uint8_t> raw) { assign(raw); }

  constexpr void assign(std::span<const std::uint8_t> raw) {
    bytes_ = {};
    size_ = 0;
    if (raw.size() > kCapacity) return;
    for (std::size_t i = 0; i < raw.size(); ++i) bytes_[i] = raw[i];
    size_ = static_cast<std::uint8_t>(raw.size());
  }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const std::uint8_t* data() const { return bytes_.data(); }
  constexpr const std::uint8_t* begin() const { return bytes_.data(); }
  constexpr const std::uint8_t* end() const { return bytes_.data() + size_; }
  constexpr std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  constexpr operator std::span<const std::uint8_t>() const { return {bytes_.data(), size_}; }
  bool operator==(const AddrBytes&) const = default;

 private:
  std::array<std::uint8_t, kCapacity> bytes_{};
  std::uint8_t size_ = 0;
};

// An IPv4 address (4 bytes), an IPv6 address (16 bytes, possibly an
// IPv4-mapped one) or no address (0 bytes). A plain value of fixed size:
// the WireGuard device copies one per received datagram, so it never
// allocates. Other lengths up to 16 bytes can be held (a mask read as an
// address) and are refused by whoever needs a real address.
struct IpAddr {
  AddrBytes bytes;

  static IpAddr fromBytes(std::span<const std::uint8_t> raw) { return IpAddr{AddrBytes(raw)}; }
  static std::optional<IpAddr> parse(std::string_view text);
  static constexpr IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IpAddr{{a, b, c, d}};
  }
  static IpAddr fromV4Number(std::uint32_t n);
  // The address (and, when asked, the port) of an AF_INET or AF_INET6
  // socket address; nullopt for any other family. `sa` must be as long as
  // its family's structure.
  static std::optional<IpAddr> fromSockaddr(const sockaddr* sa, std::uint16_t* port = nullptr);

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
