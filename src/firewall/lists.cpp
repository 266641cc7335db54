#include <algorithm>
#include <optional>

#include "firewall/detail/internal.hpp"
#include "firewall/detail/restore.hpp"
#include "firewall/ipset.hpp"
#include "firewall/list_entries.hpp"
#include "firewall/rule_install.hpp"
#include "log/logger.hpp"
#include "util/text.hpp"

namespace veyra::firewall {

namespace {

using List = std::vector<std::string> firewall::*;
using Normalizer = util::Result<std::string> (*)(std::string_view);

// A list whose set is rebuilt from the record at every change. Adding and
// deleting single commands cannot keep such a set equal to its list: the
// set knows no entries, only members, so deleting "10.77.0.0/24" would also
// take out "10.77.0.5" that the list still holds, and deleting a port range
// the ports listed on their own.
struct SyncedList {
  const char* set;
  const char* type;
  List list;
  Normalizer normalize;
  // whiteIP also holds every registry server's cluster address: without it
  // the servers' RPC calls to each other are dropped in router and gateway
  // mode, whatever the administrator removed from the list.
  bool withRegistry;
};

const SyncedList kWhiteIPList{kWhiteIPSet, ipset::kHashIP, &firewall::WhiteIP, NormalizeListAddress, true};
const SyncedList kWhitePortList{kWhitePortSet, ipset::kBitmapPort, &firewall::WhitePort, NormalizeListPort, false};
const SyncedList kBlackIPList{kBlackIPSet, ipset::kHashIP, &firewall::BlackIP, NormalizeListAddress, false};

// The members `l`'s set must hold, each once, in list order. A stored entry
// that has no valid form (typed before entries were checked) is left out
// and logged rather than failing every later change of the list.
std::vector<std::string> wantedMembers(const SyncedList& l, const firewall& fw,
                                       const std::vector<store::RegistryServerInfo>& registry) {
  std::vector<std::string> members;
  auto take = [&](const std::string& entry) {
    auto normal = l.normalize(entry);
    if (!normal) {
      logs::fw().printf("[ERROR] list entry {} left out of set {}: {}", util::quoted(entry), l.set,
                        normal.error().message());
      return;
    }
    if (std::ranges::find(members, *normal) == members.end()) members.push_back(std::move(*normal));
  };
  if (l.withRegistry) {
    for (const auto& server : registry) take(server.ClusterIP);
  }
  for (const auto& entry : fw.*l.list) take(entry);
  return members;
}

// Fills a temporary set with `members` and swaps it in, in one restore: the
// set changes in one step, and when anything fails it keeps its content.
util::Status rebuildSet(const SyncedList& l, const std::vector<std::string>& members, util::ProcessRunner& runner) {
  const auto temporary = script::temporaryName(l.set);
  std::string text = detail::createLine(l.set, l.type) + detail::createLine(temporary, l.type);
  text += "flush " + temporary + "\n";
  for (const auto& m : members) text += "add " + temporary + " " + m + " -exist\n";
  text += "swap " + temporary + " " + l.set + "\ndestroy " + temporary + "\n";
  if (auto done = detail::ipsetRestore(runner, text); !done) {
    (void)ipset::run(runner, {"destroy", temporary});
    return util::fail(detail::restoreError(done.error().message()).message);
  }
  return util::ok();
}

std::vector<store::RegistryServerInfo> registryOf(const Host& host) {
  if (!host.server) return {};
  return host.server->snapshot().RegistryServers;
}

util::Status syncList(const SyncedList& l, const firewall& fw, const Host& host) {
  return rebuildSet(l, wantedMembers(l, fw, registryOf(host)), *host.runner);
}

// The record changes only after its set took the new content. A value
// with no valid form changes nothing and is logged, not failed: the routes
// refuse such values before they are replicated, so only a configuration
// log written before values were checked brings one here, and failing it
// would stop that server's catch-up for good at the entry.
util::Status addToList(const SyncedList& l, const std::string& value, const Host& host) {
  auto entry = l.normalize(value);
  if (!entry) {
    logs::fw().printf("[ERROR] list entry {} not added to set {}: {}", util::quoted(value), l.set,
                      entry.error().message());
    return util::ok();
  }
  std::lock_guard lock(detail::recordLock());
  auto fw = host.record->snapshot();
  (fw.*l.list).push_back(*entry);
  if (auto st = syncList(l, fw, host); !st) return st;
  return host.record->update(*host.db, [&](firewall& f) { (f.*l.list).push_back(*entry); });
}

// Takes out every stored entry equal to `value` as typed or in its written
// form (so " 23" stored by an older version goes with "23"); a value that
// matches nothing still brings the set back to the list.
util::Status removeFromList(const SyncedList& l, const std::string& value, const Host& host) {
  const auto normal = l.normalize(value);
  auto matches = [&](const std::string& stored) {
    if (stored == value) return true;
    if (!normal) return false;
    auto s = l.normalize(stored);
    return s && *s == *normal;
  };
  std::lock_guard lock(detail::recordLock());
  auto fw = host.record->snapshot();
  std::erase_if(fw.*l.list, matches);
  if (auto st = syncList(l, fw, host); !st) return st;
  return host.record->update(*host.db, [&](firewall& f) { std::erase_if(f.*l.list, matches); });
}

// The proxy networks keep single commands: hash:net stores each network as
// one member, so deleting one never touches another.
std::optional<ipset::Set> listSet(const std::string& name) {
  if (name == kBlackIPSet || name == kWhiteIPSet) return ipset::describe(name, ipset::kHashIP);
  if (name == kProxyNetSet) return ipset::describe(name, ipset::kHashNet);
  if (name == kWhitePortSet) return ipset::describe(name, ipset::kBitmapPort);
  return std::nullopt;
}

util::Status addProxyNet(const std::string& entry, const Host& host) {
  std::lock_guard lock(detail::recordLock());
  if (auto st = AddEntryOfSet(kProxyNetSet, entry, host); !st) return st;
  return host.record->update(*host.db, [&](firewall& fw) { fw.ProxyNet.push_back(entry); });
}

util::Status removeProxyNet(const std::string& entry, const Host& host) {
  std::lock_guard lock(detail::recordLock());
  if (auto st = DelEntryOfSet(kProxyNetSet, entry, host); !st) return st;
  return host.record->update(*host.db, [&](firewall& fw) { std::erase(fw.ProxyNet, entry); });
}

}  // namespace

namespace detail {

util::Status syncListSets(const firewall& fw, const store::cServer& server, util::ProcessRunner& runner) {
  for (const auto* l : {&kWhiteIPList, &kWhitePortList, &kBlackIPList}) {
    if (auto st = rebuildSet(*l, wantedMembers(*l, fw, server.RegistryServers), runner); !st) return st;
  }
  return util::ok();
}

}  // namespace detail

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

util::Status AddWhiteIP(const std::string& ip, const Host& host) { return addToList(kWhiteIPList, ip, host); }
util::Status DelWhiteIP(const std::string& ip, const Host& host) { return removeFromList(kWhiteIPList, ip, host); }
util::Status AddWhitePort(const std::string& port, const Host& host) {
  return addToList(kWhitePortList, port, host);
}
util::Status DelWhitePort(const std::string& port, const Host& host) {
  return removeFromList(kWhitePortList, port, host);
}
util::Status AddBlackIP(const std::string& ip, const Host& host) { return addToList(kBlackIPList, ip, host); }
util::Status DelBlackIP(const std::string& ip, const Host& host) { return removeFromList(kBlackIPList, ip, host); }
util::Status AddServerProxyNet(const std::string& cidr, const Host& host) { return addProxyNet(cidr, host); }
util::Status DelServerProxyNet(const std::string& cidr, const Host& host) { return removeProxyNet(cidr, host); }

}  // namespace veyra::firewall
