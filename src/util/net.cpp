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

namespace veyra::util {
namespace asio_ip = boost::asio::ip;
namespace {

constexpr std::uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(std::span<const std::uint8_t> b) {
  return b.size() == 16 && std::equal(b.begin(), b.begin() + 12, kV4InV6Prefix);
}

std::string hexOf(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (auto b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

}  // namespace

IpAddr IpAddr::fromBytes(std::span<const std::uint8_t> raw) {
  IpAddr out;
  if (raw.size() > kMaxBytes) return out;
  std::copy(raw.begin(), raw.end(), out.bytes_.begin());
  out.size_ = static_cast<std::uint8_t>(raw.size());
  return out;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // A zone id ("fe80::1%eth0") names a link of this host and means nothing
  // to a peer or a stored row; a NUL would end the text early for the parser.
  if (text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) return std::nullopt;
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
  std::memset(&out, 0, sizeof out);
  if (auto a4 = to4()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, a4->data(), 4);
    std::memcpy(&out, &a, sizeof a);
    return sizeof a;
  }
  if (size_ != 16) return 0;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  std::memcpy(a.sin6_addr.s6_addr, bytes_.data(), 16);
  std::memcpy(&out, &a, sizeof a);
  return sizeof a;
}

std::optional<std::array<std::uint8_t, 4>> IpAddr::to4() const {
  if (size_ == 4) return std::array<std::uint8_t, 4>{bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  if (isMapped(bytes())) return std::array<std::uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  return std::nullopt;
}

IpAddr IpAddr::unmapped() const {
  if (isMapped(bytes())) return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  return *this;
}

bool IpAddr::isLoopback() const {
  if (auto v4 = to4()) return asio_ip::address_v4(*v4).is_loopback();
  if (size_ == 16) return asio_ip::address_v6(bytes_).is_loopback();
  return false;
}

std::string IpAddr::toText() const {
  if (empty()) return {};
  // Formatting a valid address cannot fail, so to_string() never throws here.
  if (auto v4 = to4()) return asio_ip::address_v4(*v4).to_string();
  if (size_ == 16) return asio_ip::address_v6(bytes_).to_string();
  return "?" + hexOf(bytes());
}

bool IpAddr::operator==(const IpAddr& o) const {
  auto a = unmapped(), b = o.unmapped();
  return a.size_ == b.size_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.size_, b.bytes_.begin());
}

std::strong_ordering IpAddr::operator<=>(const IpAddr& o) const {
  auto a = unmapped(), b = o.unmapped();
  if (auto c = a.size_ <=> b.size_; c != 0) return c;
  return std::lexicographical_compare_three_way(a.bytes_.begin(), a.bytes_.begin() + a.size_, b.bytes_.begin(),
                                                b.bytes_.begin() + b.size_);
}

std::size_t IpAddr::hash() const {
  auto a = unmapped();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(a.bytes_.data()), a.size_));
}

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
  if (ec != std::errc() || p != lenText.data() + lenText.size() || lenText.empty() ||
      (lenText.size() > 1 && lenText[0] == '0')) {
    return bad();
  }
  const int bits = addr->size() == 4 ? 32 : 128;
  if (ones < 0 || ones > bits) return bad();
  IpNet net;
  net.Mask = cidrMask(ones, bits);
  const auto prefix = static_cast<unsigned short>(ones);
  if (bits == 32) {
    auto v4 = asio_ip::address_v4(*addr->to4());
    net.IP = IpAddr::fromBytes(asio_ip::make_network_v4(v4, prefix).canonical().address().to_bytes());
  } else {
    asio_ip::address_v6::bytes_type raw;
    std::copy_n(addr->data(), raw.size(), raw.begin());
    net.IP = IpAddr::fromBytes(asio_ip::make_network_v6(asio_ip::address_v6(raw), prefix).canonical().address().to_bytes());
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
  if (Mask.size() == 4) {
    auto n4 = IP.to4();
    auto i4 = ip.to4();
    if (!n4 || !i4) return false;
    net = IpAddr::fromBytes(*n4);
    probe = IpAddr::fromBytes(*i4);
  }
  if (net.size() != Mask.size() || probe.size() != Mask.size()) return false;
  for (std::size_t i = 0; i < Mask.size(); ++i) {
    if ((net.data()[i] & Mask[i]) != (probe.data()[i] & Mask[i])) return false;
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
