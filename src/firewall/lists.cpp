#include <algorithm>
#include <optional>

#include "firewall/detail/internal.hpp"
#include "firewall/ipset.hpp"

namespace veyra::firewall {

namespace {

// The sets that mirror the record's lists. They exist from Init on, so an
// entry edit only needs their description.
std::optional<ipset::Set> listSet(const std::string& name) {
  if (name == kBlackIPSet || name == kWhiteIPSet) return ipset::describe(name, ipset::kHashIP);
  if (name == kProxyNetSet) return ipset::describe(name, ipset::kHashNet);
  if (name == kWhitePortSet) return ipset::describe(name, ipset::kBitmapPort);
  return std::nullopt;
}

using List = std::vector<std::string> firewall::*;

util::Status addToList(const char* setName, List list, const std::string& entry, const Host& host) {
  std::lock_guard lock(detail::recordLock());
  if (auto st = AddEntryOfSet(setName, entry, host); !st) return st;
  return host.record->update(*host.db, [&](firewall& fw) { (fw.*list).push_back(entry); });
}

util::Status removeFromList(const char* setName, List list, const std::string& entry, const Host& host) {
  std::lock_guard lock(detail::recordLock());
  if (auto st = DelEntryOfSet(setName, entry, host); !st) return st;
  return host.record->update(*host.db, [&](firewall& fw) { std::erase(fw.*list, entry); });
}

}  // namespace

util::Status AddEntryOfSet(const std::string& setName, const std::string& entry, const Host& host) {
  auto set = listSet(setName);
  if (!set) return util::fail("not define set");
  return set->AddEntryIfNotExist(*host.runner, entry);
}

util::Status DelEntryOfSet(const std::string& setName, const std::string& entry, const Host& host) {
  auto set = listSet(setName);
  if (!set) return util::fail("not define set");
  return set->DelEntryIfExist(*host.runner, entry);
}

util::Result<BlackWhiteLists> ListBlackWhite(const Host& host) {
  std::lock_guard lock(detail::recordLock());
  if (auto st = host.record->load(*host.db); !st) return util::fail(st.error());
  auto fw = host.record->snapshot();
  return BlackWhiteLists{fw.BlackIP, fw.WhiteIP, fw.WhitePort};
}

util::Status AddWhiteIP(const std::string& ip, const Host& host) {
  return addToList(kWhiteIPSet, &firewall::WhiteIP, ip, host);
}
util::Status DelWhiteIP(const std::string& ip, const Host& host) {
  return removeFromList(kWhiteIPSet, &firewall::WhiteIP, ip, host);
}
util::Status AddWhitePort(const std::string& port, const Host& host) {
  return addToList(kWhitePortSet, &firewall::WhitePort, port, host);
}
util::Status DelWhitePort(const std::string& port, const Host& host) {
  return removeFromList(kWhitePortSet, &firewall::WhitePort, port, host);
}
util::Status AddBlackIP(const std::string& ip, const Host& host) {
  return addToList(kBlackIPSet, &firewall::BlackIP, ip, host);
}
util::Status DelBlackIP(const std::string& ip, const Host& host) {
  return removeFromList(kBlackIPSet, &firewall::BlackIP, ip, host);
}
util::Status AddServerProxyNet(const std::string& cidr, const Host& host) {
  return addToList(kProxyNetSet, &firewall::ProxyNet, cidr, host);
}
util::Status DelServerProxyNet(const std::string& cidr, const Host& host) {
  return removeFromList(kProxyNetSet, &firewall::ProxyNet, cidr, host);
}

}  // namespace veyra::firewall
