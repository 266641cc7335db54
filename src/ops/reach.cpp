/*
 * Answers who reaches what by replaying the enabled rules in memory. Both queries load the rules
 * and their tables once, expand each rule with ruleUsers and ruleGrant, and gather the results in
 * one PairGrant per (user, asset) pair. ReachOfUser fixes the user and keys the pairs by asset;
 * ReachOfAsset does the reverse. The maps sort by id, so the results are built by walking the
 * tables' order lists instead.
 */
#include "ops/reach.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "ops/rule_compile.hpp"

namespace veyra::ops {
namespace {

// The rule table and the tables its rules refer to, as an apply reads them.
struct ReachTables {
  std::vector<Rule> rules;
  RuleTables tables;
};

// A rule may name rows that are gone by the second read; ruleUsers and ruleGrant leave such ids
// out.
util::Result<ReachTables> loadReach(store::Database& db, const util::Context& ctx) {
  auto rules = ListRules(db, ctx);
  if (!rules) return util::fail(rules.error());
  auto tables = loadRuleTables(db, ctx);
  if (!tables) return util::fail(tables.error());
  return ReachTables{std::move(*rules), std::move(*tables)};
}

// What the rules grant one (user, asset) pair.
struct PairGrant {
  // Once set it outweighs `accounts`: if rule 3 grants the asset whole and rule 5 names account 7
  // alone, every account is listed and ruleIds is {3, 5}.
  bool whole = false;               // some rule grants the asset with all its accounts
  std::set<std::int64_t> accounts;  // accounts named alone
  std::vector<std::int64_t> ruleIds;

  // Adds what `grant` of rule `ruleId` gives for `assetId`; false when it
  // gives nothing.
  bool add(const RuleTables& t, const RuleGrant& grant, std::int64_t ruleId, const std::string& assetId) {
    bool granted = grant.assets.contains(assetId);
    whole = whole || granted;
    for (auto id : grant.accounts) {
      // at() throws on an unknown id, so `grant` must come from ruleGrant on these same tables.
      if (t.accounts.at(id).AssetId != assetId) continue;
      accounts.insert(id);
      granted = true;
    }
    // Rules are handled one after another, so comparing with the last id is enough to keep a rule
    // from being listed twice in a row.
    if (granted && (ruleIds.empty() || ruleIds.back() != ruleId)) ruleIds.push_back(ruleId);
    return granted;
  }

  void merge(const PairGrant& other) {
    whole = whole || other.whole;
    accounts.insert(other.accounts.begin(), other.accounts.end());
    for (auto id : other.ruleIds) {
      if (ruleIds.empty() || ruleIds.back() != id) ruleIds.push_back(id);
    }
  }

  // The granted accounts of `assetId`, in table order.
  std::vector<ReachAccount> accountList(const RuleTables& t, const std::string& assetId) const {
    std::vector<ReachAccount> out;
    for (auto id : t.accountOrder) {
      const auto& a = t.accounts.at(id);
      if (a.AssetId == assetId && (whole || accounts.contains(id))) out.push_back({id, a.Username});
    }
    return out;
  }
};

}  // namespace

util::Result<std::vector<AssetReach>> ReachOfUser(store::Database& db, const util::Context& ctx,
                                                  const std::string& userId) {
  auto r = loadReach(db, ctx);
  if (!r) return util::fail(r.error());
  const RuleTables& t = r->tables;
  if (!t.users.contains(userId)) return util::fail("找不到该用户");

  std::map<std::string, PairGrant> byAsset;
  for (const auto& rule : r->rules) {
    if (!rule.Enable) continue;
    auto users = ruleUsers(t, rule);
    if (std::find(users.begin(), users.end(), userId) == users.end()) continue;
    auto grant = ruleGrant(t, rule);
    // Joins whole assets with those reached only through an account; as a set, it passes each
    // asset to add() once per rule.
    std::set<std::string> granted = grant.assets;
    for (auto id : grant.accounts) granted.insert(t.accounts.at(id).AssetId);
    for (const auto& id : granted) byAsset[id].add(t, grant, rule.Id, id);
  }

  std::vector<AssetReach> out;
  for (const auto& id : t.assetOrder) {
    auto it = byAsset.find(id);
    if (it == byAsset.end()) continue;
    const auto& a = t.assets.at(id);
    out.push_back({a.Id, a.Name, a.Address, a.App, a.Port, it->second.accountList(t, id), it->second.ruleIds});
  }
  return out;
}

util::Result<std::vector<UserReach>> ReachOfAsset(store::Database& db, const util::Context& ctx,
                                                  const std::string& assetId) {
  auto r = loadReach(db, ctx);
  if (!r) return util::fail(r.error());
  const RuleTables& t = r->tables;
  if (!t.assets.contains(assetId)) return util::fail("找不到该资产");

  std::map<std::string, PairGrant> byUser;
  for (const auto& rule : r->rules) {
    if (!rule.Enable) continue;
    auto grant = ruleGrant(t, rule);
    // The asset is fixed, so one grant per rule serves all of the rule's users.
    PairGrant ofRule;
    if (!ofRule.add(t, grant, rule.Id, assetId)) continue;
    for (const auto& uid : ruleUsers(t, rule)) byUser[uid].merge(ofRule);
  }

  std::vector<UserReach> out;
  for (const auto& id : t.userOrder) {
    auto it = byUser.find(id);
    if (it == byUser.end()) continue;
    const auto& u = t.users.at(id);
    // Filled by position: the order must match UserReach's fields, as swapped strings would still
    // compile.
    out.push_back({id, u.Username, u.NickName, u.TunnelAddress, it->second.accountList(t, assetId),
                   it->second.ruleIds});
  }
  return out;
}

}  // namespace veyra::ops
