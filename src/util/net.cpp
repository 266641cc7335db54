/*
 * Converts IP addresses and networks between text, socket structures and raw bytes, and compares
 * them. Parsing and formatting lean on Boost.Asio, while the bytes stay in IpAddr in network
 * order. The IPv4-mapped form is kept as 16 bytes when read; to4 and unmapped reduce it where IPv4
 * meaning matters, which covers equality, ordering, hashing and output. A network pairs an address
 * with a byte mask, and contains compares the two under that mask.
 */
#include "util/net.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <charconv>
#include <cstring>

#include "util/text.hpp"

namespace veyra::util {
namespace asio_ip = boost::asio::ip;
namespace {

constexpr std::uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The length is tested first, so the 12-byte comparison cannot read past a shorter span.
bool isMapped(std::span<const std::uint8_t> b) {
  return b.size() == 16 && std::equal(b.begin(), b.begin() + 12, kV4InV6Prefix);
}

// The 16 bytes of an IPv6 address; `b` holds 16.
asio_ip::address_v6::bytes_type v6Bytes(const AddrBytes& b) {
  asio_ip::address_v6::bytes_type out;
  std::copy_n(b.data(), out.size(), out.begin());
  return out;
}

std::string hexOf(std::span<const std::uint8_t> bytes) {
  return lowerHex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // A zone id ("fe80::1%eth0") names a link of this host and means nothing
  // to a peer or a stored row; a NUL would end the text early for the parser.
  if (text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) return std::nullopt;
  // The view need not end in a NUL, but the parsers take a C string, hence the copy.
  const std::string s(text);
  boost::system::error_code ec;
  if (text.find(':') == std::string_view::npos) {
    // Strict dotted quad: four decimal parts 0..255, no leading zeros.
    auto a = asio_ip::make_address_v4(s.c_str(), ec);
    if (ec) return std::nullopt;
    return fromBytes(a.to_bytes());
  }
  auto a = asio_ip::make_address_v6(s.c_str(), ec);
  if (ec) return std::nullopt;
  return fromBytes(a.to_bytes());
}

IpAddr IpAddr::fromV4Number(std::uint32_t n) { return fromBytes(asio_ip::address_v4(n).to_bytes()); }

std::optional<IpAddr> IpAddr::fromSockaddr(const sockaddr* sa, std::uint16_t* port) {
  if (sa->sa_family == AF_INET) {
    sockaddr_in a;
    // Copying into a local structure avoids reading through a pointer of another type or
    // alignment.
    std::memcpy(&a, sa, sizeof a);
    if (port) *port = ntohs(a.sin_port);
    return fromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&a.sin_addr), 4));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, sa, sizeof a);
    if (port) *port = ntohs(a.sin6_port);
    return fromBytes(a.sin6_addr.s6_addr);
  }
  return std::nullopt;
}

unsigned IpAddr::toSockaddr(std::uint16_t port, sockaddr_storage& out) const {
  // Clearing everything first leaves no stale bytes behind the shorter IPv4 structure, nor in
  // `out` when 0 is returned.
  std::memset(&out, 0, sizeof out);
  if (auto a4 = to4()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, a4->data(), 4);
    std::memcpy(&out, &a, sizeof a);
    return sizeof a;
  }
  if (bytes.size() != 16) return 0;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  std::memcpy(a.sin6_addr.s6_addr, bytes.data(), 16);
  std::memcpy(&out, &a, sizeof a);
  return sizeof a;
}

std::optional<std::array<std::uint8_t, 4>> IpAddr::to4() const {
  if (bytes.size() == 4) return std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (isMapped(bytes)) return std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
  return std::nullopt;
}

// Equality, ordering and hashing all go through this one reduction; changing it for one of them
// alone would let equal addresses hash or sort differently.
IpAddr IpAddr::unmapped() const {
  if (isMapped(bytes)) return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
  return *this;
}

bool IpAddr::isLoopback() const {
  // The mapped form has to be reduced first, because the IPv6 test accepts only ::1 and would miss
  // ::ffff:127.0.0.1.
  if (auto v4 = to4()) return asio_ip::address_v4(*v4).is_loopback();
  if (bytes.size() == 16) return asio_ip::address_v6(v6Bytes(bytes)).is_loopback();
  return false;
}

std::string IpAddr::toText() const {
  if (empty()) return {};
  // Formatting a valid address cannot fail, so to_string() never throws here.
  if (auto v4 = to4()) return asio_ip::address_v4(*v4).to_string();
  if (bytes.size() == 16) return asio_ip::address_v6(v6Bytes(bytes)).to_string();
  // Other lengths stay visible instead of failing: the bytes 1, 2, 3 become "?010203", which parse
  // does not accept back.
  return "?" + hexOf(bytes);
}

bool IpAddr::operator==(const IpAddr& o) const {
  return unmapped().bytes == o.unmapped().bytes;
}

std::strong_ordering IpAddr::operator<=>(const IpAddr& o) const {
  auto a = unmapped(), b = o.unmapped();
  // Length decides before content, so no address sorts first, then IPv4, then IPv6.
  if (auto c = a.bytes.size() <=> b.bytes.size(); c != 0) return c;
  return std::lexicographical_compare_three_way(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
}

std::size_t IpAddr::hash() const {
  auto a = unmapped();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
}

// Sets the leading `ones` bits, highest bit of each byte first: 20 of 32 gives ff ff f0 00. `ones`
// must not exceed `bits`, or the loop would write past the vector; parseCidr checks this before
// calling.
std::vector<std::uint8_t> IpNet::cidrMask(int ones, int bits) {
  std::vector<std::uint8_t> m(static_cast<std::size_t>(bits / 8), 0);
  for (int i = 0; i < ones; ++i) m[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return m;
}

Result<IpNet> IpNet::parseCidr(std::string_view text) {
  auto slash = text.find('/');
  auto bad = [&] { return fail("invalid CIDR address: " + std::string(text)); };
  if (slash == std::string_view::npos) return bad();
  auto addr = IpAddr::parse(text.substr(0, slash));
  if (!addr) return bad();
  // Decimal without sign, spaces or leading zeros: stricter than the
  // network parsers of the library, which take "/08".
  std::string_view lenText = text.substr(slash + 1);
  int ones = -1;
  auto [p, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), ones);
  // Trailing characters leave `p` short of the end, as in "/24x", and a number too large for int
  // sets `ec`; both are refused here.
  if (ec != std::errc() || p != lenText.data() + lenText.size() || lenText.empty() ||
      (lenText.size() > 1 && lenText[0] == '0')) {
    return bad();
  }
  // The width follows the stored length, so a mapped address counts as IPv6 and may take a prefix
  // up to 128.
  const int bits = addr->bytes.size() == 4 ? 32 : 128;
  if (ones < 0 || ones > bits) return bad();
  IpNet net;
  net.Mask = cidrMask(ones, bits);
  const auto prefix = static_cast<unsigned short>(ones);
  if (bits == 32) {
    auto v4 = asio_ip::address_v4(*addr->to4());
    net.IP = IpAddr::fromBytes(asio_ip::make_network_v4(v4, prefix).canonical().address().to_bytes());
  } else {
    auto v6 = asio_ip::address_v6(v6Bytes(addr->bytes));
    net.IP = IpAddr::fromBytes(asio_ip::make_network_v6(v6, prefix).canonical().address().to_bytes());
  }
  return net;
}

int IpNet::prefixLength() const {
  int ones = 0;
  bool seenZero = false;
  for (auto b : Mask) {
    for (int bit = 7; bit >= 0; --bit) {
      bool set = (b >> bit) & 1;
      if (set && seenZero) return -1;
      if (set) ++ones; else seenZero = true;
    }
  }
  return ones;
}

bool IpNet::contains(const IpAddr& ip) const {
  IpAddr net = IP, probe = ip;
  // A 4-byte mask needs both sides in 4-byte form, so mapped addresses are reduced and real IPv6
  // ones never match. A 16-byte mask is applied to the bytes as they are held.
  if (Mask.size() == 4) {
    auto n4 = IP.to4();
    auto i4 = ip.to4();
    if (!n4 || !i4) return false;
    net = IpAddr::fromBytes(*n4);
    probe = IpAddr::fromBytes(*i4);
  }
  if (net.bytes.size() != Mask.size() || probe.bytes.size() != Mask.size()) return false;
  for (std::size_t i = 0; i < Mask.size(); ++i) {
    if ((net.bytes[i] & Mask[i]) != (probe.bytes[i] & Mask[i])) return false;
  }
  return true;
}

std::string IpNet::toText() const {
  std::string addr = IP.toText();
  int len = prefixLength();
  if (len >= 0) return addr + "/" + std::to_string(len);
  return addr + "/" + hexOf(Mask);
}

}  // namespace veyra::util
