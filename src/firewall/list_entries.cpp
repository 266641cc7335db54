/*
 * Parses address and port text and writes it again from the parsed values, so different spellings
 * of one entry come out as the same string. Both entry points return that string or an error
 * quoting the raw input. They share no mutable state, so they can be called in any order.
 */
#include "firewall/list_entries.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "util/net.hpp"
#include "util/text.hpp"

namespace veyra::firewall {
namespace {

constexpr int kMaxPort = 65535;

util::Error badAddress(std::string_view text) {
  return util::Error(fmt::format("IP格式错误: {}，应为IPv4地址或网段，如 10.0.0.1 或 10.0.0.0/24", util::quoted(text)));
}

util::Error badPort(std::string_view text) {
  return util::Error(fmt::format("端口格式错误: {}，应为1-65535之间的端口号或范围，如 22 或 20-25", util::quoted(text)));
}

// Decimal digits only (leading zeros allowed), 1..65535.
std::optional<int> portNumber(std::string_view text) {
  text = util::trim(text);
  // Eight digits always fit an int; "00000022" still gives 22, a ninth character is refused.
  if (text.empty() || text.size() > 8) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping before the end means trailing text, as in "22x" or the "25-30" left over from
  // "20-25-30".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (text.front() < '0' || text.front() > '9') return std::nullopt;  // no sign
  if (value < 1 || value > kMaxPort) return std::nullopt;
  return value;
}

}  // namespace

util::Result<std::string> NormalizeListAddress(std::string_view raw) {
  const auto text = util::trim(raw);
  const auto slash = text.find('/');
  // Without a slash, find gives npos and head is the whole text.
  const auto head = text.substr(0, slash);
  auto ip = util::IpAddr::parse(head);
  if (!ip || ip->bytes.size() != 4) return util::fail(badAddress(raw));

  std::string normal = ip->toText();
  bool holdsNull = *ip == util::IpAddr::v4(0, 0, 0, 0);
  if (slash != std::string_view::npos) {
    auto net = util::IpNet::parseCidr(text);
    if (!net) return util::fail(badAddress(raw));
    const int prefix = net->prefixLength();
    if (prefix < kMinListPrefix) {
      return util::fail(fmt::format("网段过大: {}，前缀长度至少为{}", util::quoted(raw), kMinListPrefix));
    }
    normal = prefix == 32 ? net->IP.toText() : net->toText();
    holdsNull = net->contains(util::IpAddr::v4(0, 0, 0, 0));
  }
  if (holdsNull) return util::fail(fmt::format("0.0.0.0 不能加入名单: {}", util::quoted(raw)));
  return normal;
}

util::Result<std::string> NormalizeListPort(std::string_view raw) {
  const auto text = util::trim(raw);
  const auto dash = text.find('-');
  auto low = portNumber(text.substr(0, dash));
  if (!low) return util::fail(badPort(raw));
  // Must return before dash + 1 is used, since npos + 1 wraps to 0.
  if (dash == std::string_view::npos) return std::to_string(*low);
  auto high = portNumber(text.substr(dash + 1));
  if (!high || *high < *low) return util::fail(badPort(raw));
  if (*high == *low) return std::to_string(*low);
  return fmt::format("{}-{}", *low, *high);
}

}  // namespace veyra::firewall
