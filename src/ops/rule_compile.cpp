#include "ops/rule_compile.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "codec/json.hpp"
#include "store/dao.hpp"
#include "store/group_path.hpp"
#include "log/logger.hpp"
#include "util/host_address.hpp"
#include "util/net.hpp"

namespace veyra::ops {
namespace {

// A stored id list is short (what the console's pickers chose); the limits
// only stop a damaged column from costing more than its worth.
std::vector<std::string> idList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto json = codec::parseJson(text);
  if (!json || !json->is_array()) return out;
  for (const auto& item : *json) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A group's path holds its ancestors' ids; whether `id` is among them. The
// root id "0" heads every path; other ids that are not generated ids are
// never looked for inside paths (a short id would match unrelated text).
bool pathNames(const std::string& level, const std::string& id) {
  if (id == "0" || store::isGeneratedId(id)) return level.find(id) != std::string::npos;
  return false;
}

// The ids of the named groups, with their descendants when `recur`.
template <class Group>
std::set<std::string> groupIdsOf(const std::vector<Group>& groups, const std::vector<std::string>& named, bool recur) {
  std::set<std::string> ids;
  for (const auto& g : named) {
    if (!recur) {
      ids.insert(g);
      continue;
    }
    if (g.empty()) continue;
    ids.insert(g);
    for (const auto& row : groups) {
      if (!row.Id.empty() && pathNames(row.Level, g)) ids.insert(row.Id);
    }
  }
  return ids;
}

// "address" of a mesh asset: the address part of its tunnel prefix.
std::optional<util::IpAddr> prefixAddress(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  int bits = -1;
  auto len = std::string_view(text).substr(slash + 1);
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (len.empty() || ec != std::errc() || end != len.data() + len.size()) return std::nullopt;
  auto ip = util::IpAddr::parse(std::string_view(text).substr(0, slash));
  if (!ip || bits < 0 || bits > static_cast<int>(ip->bytes.size() * 8)) return std::nullopt;
  return ip;
}

// The host of a web asset's address, without scheme, user or port; empty
// when there is none. An IPv6 literal ("[...]") is refused here: the
// destination set holds IPv4 entries only.
std::string webHost(const std::string& address) {
  std::string url = address;
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "http://" + url;
  auto start = url.find("//") + 2;
  auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.starts_with('[')) return "";
  auto colon = authority.find(':');
  if (colon == std::string::npos) return authority;
  if (authority.find(':', colon + 1) != std::string::npos) return "";
  // The URL's port is not the asset's: the entry takes the asset's port.
  return authority.substr(0, colon);
}

bool isHostText(const std::string& host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::set<std::string> groupIds(const std::vector<store::UserGroup>& groups, const std::vector<std::string>& named,
                               bool recur) {
  return groupIdsOf(groups, named, recur);
}
std::set<std::string> groupIds(const std::vector<store::AssetGroup>& groups, const std::vector<std::string>& named,
                               bool recur) {
  return groupIdsOf(groups, named, recur);
}

std::optional<std::int64_t> ruleAccountId(const std::string& text) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

Rule ruleFromRow(const store::Rule& row) {
  Rule r;
  r.Id = row.Id;
  r.UserGroupId = idList(row.UserGroupId);
  r.UserRecur = row.UserRecur;
  r.UserId = idList(row.UserId);
  r.AssetGroupId = idList(row.AssetGroupId);
  r.AssetRecur = row.AssetRecur;
  r.AssetId = idList(row.AssetId);
  r.AccountId = idList(row.AccountId);
  r.Enable = row.Enable;
  r.CreateAt = row.CreateAt;
  return r;
}

util::Result<std::vector<Rule>> ListRules(store::Database& db, const util::Context& ctx) {
  std::vector<Rule> out;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto rows = store::select(conn, store::tables::rule, {}, {}, "ORDER BY rowid");
    if (!rows) return util::fail(rows.error());
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(ruleFromRow(row));
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return out;
}

util::Result<RuleTables> loadRuleTables(store::Database& db, const util::Context& ctx) {
  RuleTables t;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto userGroups = store::select(conn, store::tables::userGroup);
    if (!userGroups) return util::fail(userGroups.error());
    t.userGroups = std::move(*userGroups);
    auto assetGroups = store::select(conn, store::tables::assetGroup);
    if (!assetGroups) return util::fail(assetGroups.error());
    t.assetGroups = std::move(*assetGroups);
    auto groupUsers = store::select(conn, store::tables::groupUser);
    if (!groupUsers) return util::fail(groupUsers.error());
    t.groupUsers = std::move(*groupUsers);
    auto groupAssets = store::select(conn, store::tables::groupAsset);
    if (!groupAssets) return util::fail(groupAssets.error());
    t.groupAssets = std::move(*groupAssets);

    // Only the columns the rules and their listing need: the user table
    // carries password digests that have no business here.
    auto users =
        conn.query("SELECT \"id\", \"username\", \"nick_name\", \"tunnel_address\" FROM \"user\" ORDER BY rowid");
    if (!users) return util::fail(users.error());
    for (const auto& row : *users) {
      auto id = store::sqlText(row.at(0));
      t.userOrder.push_back(id);
      t.users[id] = {store::sqlText(row.at(1)), store::sqlText(row.at(2)), store::sqlText(row.at(3))};
    }
    // Nor does the account table's sealed password.
    auto accounts = conn.query("SELECT \"id\", \"asset_id\", \"username\" FROM \"account\" ORDER BY rowid");
    if (!accounts) return util::fail(accounts.error());
    for (const auto& row : *accounts) {
      const auto* id = std::get_if<std::int64_t>(&row.at(0));
      if (!id) continue;
      t.accountOrder.push_back(*id);
      t.accounts[*id] = {store::sqlText(row.at(1)), store::sqlText(row.at(2))};
    }
    // A failed asset read counts as no assets: the rules are installed
    // with their sources and no destinations.
    if (auto assets = store::select(conn, store::tables::asset, {}, {}, "ORDER BY rowid")) {
      for (auto& a : *assets) {
        t.assetOrder.push_back(a.Id);
        t.assets.emplace(a.Id, std::move(a));
      }
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return t;
}

std::optional<std::string> systemResolve4(const std::string& host) {
  if (auto ip = util::IpAddr::parse(host); ip && ip->bytes.size() == 4) return ip->toText();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  char text[NI_MAXHOST] = {};
  int rc = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(found);
  if (rc != 0) return std::nullopt;
  return std::string(text);
}

std::vector<std::string> ruleUsers(const RuleTables& t, const Rule& rule) {
  auto groups = groupIds(t.userGroups, rule.UserGroupId, rule.UserRecur);
  std::set<std::string> users(rule.UserId.begin(), rule.UserId.end());
  for (const auto& m : t.groupUsers) {
    if (groups.contains(m.Gid)) users.insert(m.Uid);
  }
  std::vector<std::string> out;
  for (const auto& id : t.userOrder) {
    if (users.contains(id)) out.push_back(id);
  }
  return out;
}

std::vector<std::string> ruleSources(const RuleTables& t, const Rule& rule) {
  std::vector<std::string> out;
  for (const auto& id : ruleUsers(t, rule)) out.push_back(t.users.at(id).TunnelAddress);
  return out;
}

std::vector<std::string> getAssetAddress(const std::vector<store::Asset>& assets, const Resolve4& resolve,
                                         std::vector<std::string>* names) {
  std::vector<std::string> out;
  // An address that reaches no host (stored before the routes refused it,
  // or what a web asset's name resolves to) is skipped like an unparsable
  // one: in a rule set the kernel refuses some of them outright.
  auto hostAddress = [](const std::string& text) {
    auto ip = util::IpAddr::parse(text);
    return ip && ip->bytes.size() == 4 && util::isHostDestination(*ip) ? ip : std::nullopt;
  };
  for (const auto& a : assets) {
    if (a.Port < 0 || a.Port > 65535) {
      logs::manage().printf("资产安全端口{}错误", a.Port);
      continue;
    }
    const std::string app = lower(a.App);
    const std::string protocol = app == "udp" ? "udp" : "tcp";
    std::string address;
    if (a.IsMesh) {
      auto ip = prefixAddress(a.TunnelAddress);
      if (!ip || ip->bytes.size() != 4) {
        logs::manage().printf("资产安全网络地址{}错误，无法解析", a.TunnelAddress);
        continue;
      }
      address = ip->toText();
    } else if (app == "web") {
      auto host = webHost(a.Address);
      auto resolved = isHostText(host) ? resolve(host) : std::nullopt;
      if (!resolved || !hostAddress(*resolved)) {
        logs::manage().printf("WEB资产地址{}错误，无法解析", a.Address);
        continue;
      }
      address = *resolved;
    } else {
      auto ip = hostAddress(a.Address);
      if (!ip) {
        logs::manage().printf("资产地址{}错误，无法解析", a.Address);
        continue;
      }
      address = ip->toText();
    }
    out.push_back(address + "," + protocol + ":" + std::to_string(a.Port));
    if (names) names->push_back(a.Name);
  }
  return out;
}

RuleGrant ruleGrant(const RuleTables& t, const Rule& rule) {
  RuleGrant g;
  for (const auto& id : rule.AssetId) {
    if (t.assets.contains(id)) g.assets.insert(id);
  }
  auto groups = groupIds(t.assetGroups, rule.AssetGroupId, rule.AssetRecur);
  for (const auto& m : t.groupAssets) {
    if (groups.contains(m.Gid) && t.assets.contains(m.Aid)) g.assets.insert(m.Aid);
  }
  for (const auto& text : rule.AccountId) {
    auto id = ruleAccountId(text);
    if (!id) continue;
    if (auto it = t.accounts.find(*id); it != t.accounts.end() && t.assets.contains(it->second.AssetId)) {
      g.accounts.insert(*id);
    }
  }
  return g;
}

std::vector<std::string> ruleDestinations(const RuleTables& t, const Rule& rule, const Resolve4& resolve,
                                          std::vector<std::string>* names) {
  auto grant = ruleGrant(t, rule);
  std::set<std::string> ids = std::move(grant.assets);
  for (auto id : grant.accounts) ids.insert(t.accounts.at(id).AssetId);
  std::vector<store::Asset> assets;
  for (const auto& id : t.assetOrder) {
    if (ids.contains(id)) assets.push_back(t.assets.at(id));
  }
  return getAssetAddress(assets, resolve, names);
}

}  // namespace veyra::ops
