#include "util/net.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace veyra::util {
namespace {

constexpr std::uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Strict dotted quad: four decimal parts 0..255, no leading zeros beyond "0".
std::optional<std::array<std::uint8_t, 4>> parseDotted(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (auto v4 = parseDotted(text)) return IpAddr{{(*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]}};
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  std::string s(text);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  IpAddr out;
  out.bytes.assign(a6.s6_addr, a6.s6_addr + 16);
  return out;
}

IpAddr IpAddr::fromV4Number(std::uint32_t n) {
  return v4(static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n));
}

std::optional<std::array<std::uint8_t, 4>> IpAddr::to4() const {
  if (bytes.size() == 4) return std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (bytes.size() == 16 && std::equal(bytes.begin(), bytes.begin() + 12, kV4InV6Prefix)) {
    return std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
  }
  return std::nullopt;
}

bool IpAddr::isLoopback() const {
  if (auto v4 = to4()) return (*v4)[0] == 127;
  if (bytes.size() == 16) {
    for (int i = 0; i < 15; ++i)
      if (bytes[i] != 0) return false;
    return bytes[15] == 1;
  }
  return false;
}

std::string IpAddr::toText() const {
  if (bytes.empty()) return {};
  if (auto v4 = to4()) {
    return std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." +
           std::to_string((*v4)[2]) + "." + std::to_string((*v4)[3]);
  }
  if (bytes.size() == 16) {
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf)) return buf;
  }
  std::string hex = "?";
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

bool IpAddr::operator==(const IpAddr& o) const {
  auto a = to4(), b = o.to4();
  if (a || b) return a == b;
  return bytes == o.bytes;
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
  std::string_view lenText = text.substr(slash + 1);
  int ones = -1;
  auto [p, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), ones);
  if (ec != std::errc() || p != lenText.data() + lenText.size() || lenText.empty() ||
      (lenText.size() > 1 && lenText[0] == '0')) {
    return bad();
  }
  int bits = addr->bytes.size() == 4 ? 32 : 128;
  if (ones < 0 || ones > bits) return bad();
  IpNet net;
  net.Mask = cidrMask(ones, bits);
  net.IP = *addr;
  for (std::size_t i = 0; i < net.IP.bytes.size(); ++i) net.IP.bytes[i] &= net.Mask[i];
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
  std::vector<std::uint8_t> netBytes = IP.bytes, ipBytes = ip.bytes;
  if (Mask.size() == 4) {
    auto n4 = IP.to4();
    auto i4 = ip.to4();
    if (!n4 || !i4) return false;
    netBytes.assign(n4->begin(), n4->end());
    ipBytes.assign(i4->begin(), i4->end());
  }
  if (netBytes.size() != Mask.size() || ipBytes.size() != Mask.size()) return false;
  for (std::size_t i = 0; i < Mask.size(); ++i) {
    if ((netBytes[i] & Mask[i]) != (ipBytes[i] & Mask[i])) return false;
  }
  return true;
}

std::string IpNet::toText() const {
  std::string addr = IP.toText();
  int len = prefixLength();
  if (len >= 0) return addr + "/" + std::to_string(len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (auto b : Mask) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return addr + "/" + hex;
}

}  // namespace veyra::util
