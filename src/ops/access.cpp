/*
 * Decides what a user, known by tunnel address, may reach: which asset groups, assets and accounts
 * the enabled rules open. Listings load the rules and the asset tables, number the assets and
 * groups once, and append each rule's grants in table order. The connect request works the other
 * way round, starting from one account and asking whether some rule reaches it. Account passwords
 * stay encoded throughout and are decoded only for accounts that have passed the permission or
 * host match.
 */
#include "ops/access.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "codec/crypto.hpp"
#include "ops/personal_assets.hpp"
#include "store/dao.hpp"
#include "store/lookup.hpp"

namespace veyra::ops {
namespace {

// What deciding a user's grants reads: the user's rules, and for the
// grants the asset side of the tables.
struct AccessTables {
  std::vector<Rule> rules;  // applying ones, table order
  std::vector<store::AssetGroup> assetGroups;
  std::vector<store::GroupAsset> groupAssets;
  std::vector<store::Asset> assets;                                // table order
  std::map<std::string, std::vector<store::Account>> accounts;     // by asset id, table order
};

std::string userNotFound(const std::string& tunnelAddress) { return "can not found user of " + tunnelAddress; }

// Three outcomes: an error when the query fails, an empty optional when no user has the address,
// and otherwise the id. Callers turn the empty case into their own error.
util::Result<std::optional<std::string>> findUserId(store::Connection& conn, const std::string& tunnelAddress) {
  auto rows = conn.query("SELECT \"id\" FROM \"user\" WHERE \"tunnel_address\" = ? LIMIT 1", {tunnelAddress});
  if (!rows) return util::fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(store::sqlText(rows->front().at(0)));
}

// The enabled rules naming the user directly or through one of the user's
// groups (with their descendants when userRecur).
util::Result<std::vector<Rule>> applyingRules(store::Connection& conn, const std::string& tunnelAddress) {
  // An unknown address is an error, while a known user without rules gets an empty list and
  // success. The whole user group table is read because groupIds finds descendants in memory.
  // Rules come in rowid order, which later fixes the order of the grants.
  auto uid = findUserId(conn, tunnelAddress);
  if (!uid) return util::fail(uid.error());
  if (!*uid) return util::fail(userNotFound(tunnelAddress));
  auto memberships = store::select(conn, store::tables::groupUser, "\"uid\" = ?", {**uid});
  if (!memberships) return util::fail(memberships.error());
  auto userGroups = store::select(conn, store::tables::userGroup);
  if (!userGroups) return util::fail(userGroups.error());
  auto rows = store::select(conn, store::tables::rule, {}, {}, "ORDER BY rowid");
  if (!rows) return util::fail(rows.error());

  std::vector<Rule> out;
  for (const auto& row : *rows) {
    if (!row.Enable) continue;
    Rule rule = ruleFromRow(row);
    bool applies = std::find(rule.UserId.begin(), rule.UserId.end(), **uid) != rule.UserId.end();
    if (!applies) {
      // The groups are expanded only when the rule does not name the user directly. With UserRecur
      // set, a rule on a parent group also applies to a member of a group below it, since the
      // expanded set then contains that member's Gid.
      auto groups = groupIds(*userGroups, rule.UserGroupId, rule.UserRecur);
      for (const auto& m : *memberships) {
        if (groups.contains(m.Gid)) {
          applies = true;
          break;
        }
      }
    }
    if (applies) out.push_back(std::move(rule));
  }
  return out;
}

util::Status loadAssetSide(store::Connection& conn, AccessTables& t) {
  auto groups = store::select(conn, store::tables::assetGroup, {}, {}, "ORDER BY rowid");
  if (!groups) return util::fail(groups.error());
  t.assetGroups = std::move(*groups);
  auto members = store::select(conn, store::tables::groupAsset, {}, {}, "ORDER BY rowid");
  if (!members) return util::fail(members.error());
  t.groupAssets = std::move(*members);
  auto assets = store::select(conn, store::tables::asset, {}, {}, "ORDER BY rowid");
  if (!assets) return util::fail(assets.error());
  t.assets = std::move(*assets);
  auto accounts = store::select(conn, store::tables::account, {}, {}, "ORDER BY rowid");
  if (!accounts) return util::fail(accounts.error());
  // std::move is only a cast here: AssetId is read to find the list, and the row is moved
  // afterwards, inside push_back.
  for (auto& a : *accounts) t.accounts[a.AssetId].push_back(std::move(a));
  return util::ok();
}

util::Result<AccessTables> loadAccess(store::Database& db, const util::Context& ctx, const std::string& tunnelAddress) {
  AccessTables t;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto rules = applyingRules(conn, tunnelAddress);
    if (!rules) return util::fail(rules.error());
    t.rules = std::move(*rules);
    if (t.rules.empty()) return util::ok();  // nothing granted: the asset side is not needed
    return loadAssetSide(conn, t);
  });
  if (!st) return util::fail(st.error());
  return t;
}

// The asset groups, assets and accounts a rule names, the groups expanded
// as the packet filter's compiler expands them and the groups' members
// added to the assets.
struct RuleTargets {
  std::set<std::string> groups;
  std::set<std::string> assets;
  std::set<std::int64_t> accounts;
};

// Collects ids as text sets, without requiring that the assets or accounts exist. Account entries
// that do not parse to an id are skipped. Members are added from t.groupAssets, so a caller that
// leaves it empty gets only the assets the rule names itself.
RuleTargets targetsOf(const AccessTables& t, const Rule& rule) {
  RuleTargets r;
  r.groups = groupIds(t.assetGroups, rule.AssetGroupId, rule.AssetRecur);
  r.assets.insert(rule.AssetId.begin(), rule.AssetId.end());
  for (const auto& text : rule.AccountId) {
    if (auto id = ruleAccountId(text)) r.accounts.insert(*id);
  }
  for (const auto& m : t.groupAssets) {
    if (r.groups.contains(m.Gid)) r.assets.insert(m.Aid);
  }
  return r;
}

// The asset side numbered once per request, so that each rule is decided
// with flags over positions rather than lookups of id texts: a user under
// fifty rules costs fifty passes over a few arrays.
struct AssetIndex {
  std::unordered_map<std::string, std::size_t> asset;          // id -> position in assets
  std::unordered_map<std::string, std::size_t> group;          // id -> position in assetGroups
  std::vector<std::pair<std::size_t, std::size_t>> members;    // (group, asset) of known ids, table order
  std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>> account;  // -> (asset, k in its list)
  // These point into the AccessTables the index was built from, so those tables must outlive the
  // index and stay unchanged while it is used.
  std::vector<const std::vector<store::Account>*> accountsOf;  // by asset position
};

AssetIndex indexOf(const AccessTables& t) {
  // Assets without accounts share this one empty list, so accountsOf never holds null and can be
  // dereferenced for each position. It is static because the pointers outlast the call.
  static const std::vector<store::Account> kNone;
  AssetIndex x;
  x.accountsOf.resize(t.assets.size(), &kNone);
  for (std::size_t k = 0; k < t.assets.size(); ++k) {
    x.asset.emplace(t.assets[k].Id, k);
    if (auto it = t.accounts.find(t.assets[k].Id); it != t.accounts.end()) {
      x.accountsOf[k] = &it->second;
      // Only accounts of loaded assets are indexed; one whose asset id matches no asset is never
      // found, and a rule naming it grants nothing. The pair gives the asset's position and the
      // account's place in that asset's list.
      for (std::size_t j = 0; j < it->second.size(); ++j) x.account.emplace(it->second[j].Id, std::pair{k, j});
    }
  }
  for (std::size_t k = 0; k < t.assetGroups.size(); ++k) x.group.emplace(t.assetGroups[k].Id, k);
  for (const auto& m : t.groupAssets) {
    auto g = x.group.find(m.Gid);
    auto a = x.asset.find(m.Aid);
    // Memberships that refer to an unknown group or asset are dropped here, so grantsOf can use
    // both positions without checking them.
    if (g != x.group.end() && a != x.asset.end()) x.members.emplace_back(g->second, a->second);
  }
  return x;
}

// One rule's grants appended to `out`; asset entries only for positions
// `keep` marks (all when null), so a listing copies only what it replies.
void grantsOf(const AccessTables& t, const AssetIndex& x, const Rule& rule, const std::vector<char>* keep,
              UserGrants& out) {
  // One flag per position: groups the rule names, assets granted whole, and assets the user can
  // see at all. They start afresh for each rule and nothing is merged in `out`, so an asset
  // granted by two rules is appended twice.
  std::vector<char> groups(t.assetGroups.size(), 0), assets(t.assets.size(), 0), visible(t.assets.size(), 0);
  for (const auto& id : groupIds(t.assetGroups, rule.AssetGroupId, rule.AssetRecur)) {
    if (auto g = x.group.find(id); g != x.group.end()) groups[g->second] = 1;
  }
  for (const auto& id : rule.AssetId) {
    if (auto a = x.asset.find(id); a != x.asset.end()) assets[a->second] = 1;
  }
  for (auto [g, a] : x.members) {
    if (groups[g]) assets[a] = 1;
  }
  // Accounts named alone, by asset position, in their table order.
  std::vector<std::vector<std::size_t>> named(t.assets.size());
  for (const auto& text : rule.AccountId) {
    auto id = ruleAccountId(text);
    if (!id) continue;
    if (auto it = x.account.find(*id); it != x.account.end()) named[it->second.first].push_back(it->second.second);
  }
  for (std::size_t k = 0; k < t.assets.size(); ++k) {
    // An unwanted asset is still marked visible, because the group listing depends on that flag
    // even when no asset entries are asked for.
    const bool wanted = !keep || (*keep)[k];
    if (assets[k]) {
      // An asset granted whole brings all its accounts, and accounts the rule also names singly
      // add nothing, as the other branch is then skipped.
      if (wanted) out.assets.push_back({t.assets[k], *x.accountsOf[k]});
      visible[k] = 1;
    } else if (!named[k].empty()) {
      visible[k] = 1;
      if (!wanted) continue;
      // The rule may name accounts in another order or twice. For an asset whose list is 7, 8, 9
      // and a rule naming 9, 7, 9, the places are {2, 0, 2}; sorting and removing repeats leaves
      // {0, 2}, so accounts 7 and 9 are granted in table order.
      std::sort(named[k].begin(), named[k].end());
      named[k].erase(std::unique(named[k].begin(), named[k].end()), named[k].end());
      AssetGrant grant{t.assets[k], {}};
      for (auto j : named[k]) grant.accounts.push_back((*x.accountsOf[k])[j]);
      out.assets.push_back(std::move(grant));
    }
  }
  // An asset makes the groups holding it visible.
  for (auto [g, a] : x.members) {
    // This has to follow the marking of assets above. Done earlier, a group that is merely visible
    // through one asset would count as named by the rule and open all its other members.
    if (visible[a]) groups[g] = 1;
  }
  for (std::size_t k = 0; k < t.assetGroups.size(); ++k) {
    if (groups[k]) out.groups.push_back(t.assetGroups[k]);
  }
}

// The decoder's own error is replaced by a fixed text that carries nothing of the stored value.
util::Result<std::string> openPassword(const std::string& sealed) {
  auto plain = codec::Sm4EcbDecodeStr(sealed);
  if (!plain) return util::fail("account password decode failed");
  return *plain;
}

}  // namespace

// Brings addresses to one form so that they can be compared as text: the scheme in front and a
// single trailing slash go, while port, path and letter case stay. "nas:8080/" becomes "nas:8080",
// which does not equal "nas".
std::string normalizeAddress(std::string_view address) {
  if (address.starts_with("http://")) address.remove_prefix(7);
  if (address.starts_with("https://")) address.remove_prefix(8);
  if (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

util::Result<std::string> userIdOfTunnel(store::Database& db, const util::Context& ctx,
                                         const std::string& tunnelAddress) {
  std::optional<std::string> id;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto found = findUserId(conn, tunnelAddress);
    if (!found) return util::fail(found.error());
    id = std::move(*found);
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  if (!id) return util::fail(userNotFound(tunnelAddress));
  return *id;
}

util::Result<std::vector<Rule>> getUserRules(store::Database& db, const util::Context& ctx,
                                             const std::string& tunnelAddress) {
  std::vector<Rule> out;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto rules = applyingRules(conn, tunnelAddress);
    if (!rules) return util::fail(rules.error());
    out = std::move(*rules);
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return out;
}

namespace {

// Which asset entries a caller wants: every one, none, or the direct
// members of one group.
struct EntryFilter {
  // A default-constructed filter asks for everything; groupId is read only for kMembersOf.
  enum { kAll, kNone, kMembersOf } kind = kAll;
  std::string groupId;
};

util::Result<UserGrants> userGrants(store::Database& db, const util::Context& ctx, const std::string& tunnelAddress,
                                    const EntryFilter& filter) {
  auto t = loadAccess(db, ctx, tunnelAddress);
  if (!t) return util::fail(t.error());
  UserGrants out;
  // Without rules loadAccess has not read the asset side, so there is nothing to index.
  if (t->rules.empty()) return out;
  const auto index = indexOf(*t);
  std::vector<char> keep;
  if (filter.kind != EntryFilter::kAll) {
    // For kNone the flags all stay 0 and only groups come out. For kMembersOf just the assets with
    // a membership row for that very group are marked; members of groups below it are not. The
    // filter narrows the reply and grants nothing by itself, since grantsOf still requires a rule
    // to reach the asset.
    keep.assign(t->assets.size(), 0);
    for (const auto& m : t->groupAssets) {
      if (filter.kind != EntryFilter::kMembersOf || m.Gid != filter.groupId) continue;
      if (auto a = index.asset.find(m.Aid); a != index.asset.end()) keep[a->second] = 1;
    }
  }
  for (const auto& rule : t->rules) grantsOf(*t, index, rule, filter.kind == EntryFilter::kAll ? nullptr : &keep, out);
  return out;
}

}  // namespace

util::Result<UserGrants> getUserRuleInfos(store::Database& db, const util::Context& ctx,
                                          const std::string& tunnelAddress) {
  return userGrants(db, ctx, tunnelAddress, {});
}

util::Result<std::vector<store::AssetGroup>> GetUserAssetGroup(store::Database& db, const util::Context& ctx,
                                                               const std::string& tunnelAddress) {
  auto grants = userGrants(db, ctx, tunnelAddress, {EntryFilter::kNone, {}});
  if (!grants) return util::fail(grants.error());
  // A member of a local is not moved implicitly on return, so without std::move the whole list
  // would be copied.
  return std::move(grants->groups);
}

util::Result<std::vector<AssetGrant>> GetUserAssetOfGroup(store::Database& db, const util::Context& ctx,
                                                          const std::string& tunnelAddress,
                                                          const std::string& groupId) {
  auto grants = userGrants(db, ctx, tunnelAddress, {EntryFilter::kMembersOf, groupId});
  if (!grants) return util::fail(grants.error());
  return std::move(grants->assets);
}

util::Result<std::vector<PlainAccount>> GetAccountInfo(store::Database& db, const util::Context& ctx,
                                                       const std::string& tunnelAddress, std::int64_t accountId,
                                                       const std::string& webHost) {
  // Normalized once here, and each asset's address in the loop, so both sides of the comparison
  // have the same form.
  const std::string host = normalizeAddress(webHost);
  auto grants = getUserRuleInfos(db, ctx, tunnelAddress);
  if (!grants) return util::fail(util::Error::wrap("parse user rules failed", grants.error()));
  std::vector<PlainAccount> out;
  for (const auto& g : grants->assets) {
    // An empty host would otherwise match every asset without an address
    // (mesh assets) and hand out their accounts for a request by id.
    const bool hostMatches = !host.empty() && normalizeAddress(g.asset.Address) == host;
    for (const auto& a : g.accounts) {
      // The host or the id is enough: a matching host yields every granted account of that asset,
      // and otherwise only the requested account passes. Both tests run over accounts the rules
      // already granted, so a known id alone opens nothing.
      if (!hostMatches && a.Id != accountId) continue;
      auto plain = openPassword(a.Password);
      // One password that cannot be decoded fails the whole request, and accounts already
      // collected are not returned.
      if (!plain) return util::fail(plain.error());
      out.push_back({a.Username, std::move(*plain)});
    }
  }
  // An account that does not exist and one the user may not use give the same answer.
  if (out.empty()) return util::fail("not permit");
  return out;
}

util::Result<std::vector<PlainAccount>> PersonalAccountsOfHost(store::Database& db, const util::Context& ctx,
                                                               const std::string& tunnelAddress,
                                                               const std::string& webHost) {
  auto rows = UserPersonalAssetList(db, ctx, tunnelAddress);
  if (!rows) return util::fail("can not get accounts");
  const std::string host = normalizeAddress(webHost);
  for (const auto& row : *rows) {
    // The first asset with this host decides. If its accounts cannot be read or are none, the call
    // fails without looking at later rows for the same host.
    if (normalizeAddress(row.Address) != host) continue;
    auto accounts = personalAccounts(row.Accounts);
    if (!accounts || accounts->empty()) return util::fail("can not get accounts");
    for (auto& a : *accounts) {
      auto plain = openPassword(a.Password);
      if (!plain) return util::fail(plain.error());
      // The decoded password replaces the stored one in the same entry, so the returned accounts
      // are ready for use.
      a.Password = std::move(*plain);
    }
    return std::move(*accounts);
  }
  return util::fail("can not get accounts");
}

// Runs in three steps: find the account, its asset, the optional web rule and the asset's groups;
// load the user's rules and the asset groups; then look for one rule that reaches the account.
// account and asset are filled whenever the first step succeeds, which is why they are
// dereferenced afterwards without a check.
util::Result<AccountInfoForConnectOutput> GetAccountInfoForConnect(store::Database& db, const util::Context& ctx,
                                                                   const std::string& tunnelAddress,
                                                                   const std::string& accountId) {
  auto id = ruleAccountId(accountId);
  std::optional<store::Account> account;
  std::optional<store::Asset> asset;
  std::string loginUrl, redirectUrl;
  std::set<std::string> assetGroups;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    if (!id) return util::fail("account id not found");
    auto a = store::selectOne(conn, store::tables::account, "\"id\" = ?", {*id});
    if (!a) return util::fail("account id not found");
    account = std::move(*a);
    auto s = store::selectOne(conn, store::tables::asset, "\"id\" = ?", {account->AssetId});
    if (!s) return util::fail("asset not found");
    asset = std::move(*s);
    // Zero means the asset has no web rule, and both URLs stay empty. Any other id must have a
    // row, or the request fails.
    if (asset->WebRuleId != 0) {
      auto rows = conn.query("SELECT \"login_url\", \"redirect_url\" FROM \"web_rule\" WHERE \"id\" = ? LIMIT 1",
                             {asset->WebRuleId});
      if (!rows) return util::fail(rows.error());
      if (rows->empty()) return util::fail(std::string(store::kNoRows));
      loginUrl = store::sqlText(rows->front().at(0));
      redirectUrl = store::sqlText(rows->front().at(1));
    }
    auto members = store::select(conn, store::tables::groupAsset, "\"aid\" = ?", {asset->Id});
    if (!members) return util::fail("asset group not found");
    for (const auto& m : *members) assetGroups.insert(m.Gid);
    return util::ok();
  });
  if (!st) return util::fail(st.error());

  AccessTables t;
  st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto rules = applyingRules(conn, tunnelAddress);
    if (!rules) return util::fail("get user rules failed");
    t.rules = std::move(*rules);
    auto groups = store::select(conn, store::tables::assetGroup);
    if (!groups) return util::fail("get asset group failed");
    t.assetGroups = std::move(*groups);
    return util::ok();
  });
  if (!st) return util::fail(st.error());

  bool permitted = false;
  for (const auto& rule : t.rules) {
    // Group members are not expanded here (t.groupAssets stays empty): the
    // asset's own groups are matched against the rule's groups instead.
    auto r = targetsOf(t, rule);
    bool inGroup = false;
    // r.groups is already expanded downwards. If a rule names a parent group with AssetRecur and
    // the asset sits in a child group, the child's id is in r.groups and matches. Naming the asset
    // or the account itself is equally enough, and the first rule that fits ends the search.
    for (const auto& g : assetGroups) inGroup = inGroup || r.groups.contains(g);
    if (inGroup || r.assets.contains(asset->Id) || r.accounts.contains(account->Id)) {
      permitted = true;
      break;
    }
  }
  if (!permitted) return util::fail("not permit");

  // Only now, for a permitted request, is the password opened.
  auto plain = openPassword(account->Password);
  if (!plain) return util::fail(plain.error());
  AccountInfoForConnectOutput out;
  out.Id = account->Id;
  out.Username = account->Username;
  out.Password = std::move(*plain);
  out.Address = asset->Address;
  out.TunnelAddr = asset->TunnelAddress;
  out.IsMesh = asset->IsMesh;
  out.App = asset->App;
  out.Port = asset->Port;
  out.WebRuleId = asset->WebRuleId;
  out.LoginUrl = std::move(loginUrl);
  out.RedirectUrl = std::move(redirectUrl);
  return out;
}

}  // namespace veyra::ops
