// Who reaches what, against a real SQLite database: a user in three groups,
// user and asset recursion, account-only rules, a disabled rule, unknown
// ids; and, over a generated rule set, agreement with the compiler's
// sources and destinations (pairs and rule ids) and with the accounts the
// client routes show.
#include "ops/reach.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ops/access_fixture.hpp"

namespace veyra::ops {
namespace {

using test_support::bg;
using Lines = std::vector<std::string>;

std::string joinedIds(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (auto id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
  return out;
}

// "name: account account [rule rule]", one line per entry.
template <class Entry>
std::string line(const std::string& name, const Entry& e) {
  std::string out = name + ":";
  for (const auto& a : e.Accounts) out += " " + a.Username;
  return out + " [" + joinedIds(e.RuleIds) + "]";
}

// User groups G1, G2 > G21, G3: alice in G1, G21 and G3, bob in G2, carol
// in none. Asset groups A > A1: X in A (x1, x2), Y in A1 (y1), Z in no
// group (z1, z2).
class Reach : public testing::Access {
 protected:
  void SetUp() override {
    Access::SetUp();
    g1 = group(store::tables::userGroup, "G1");
    g2 = group(store::tables::userGroup, "G2");
    g21 = group(store::tables::userGroup, "G21", &g2);
    g3 = group(store::tables::userGroup, "G3");
    a = group(store::tables::assetGroup, "A");
    a1 = group(store::tables::assetGroup, "A1", &a);
    alice = user(1, {g1.Id, g21.Id, g3.Id});
    bob = user(2, {g2.Id});
    carol = user(3);
    x = asset("X", {a.Id});
    y = asset("Y", {a1.Id});
    z = asset("Z", {});
    x1 = account(x, "x1");
    account(x, "x2");
    account(y, "y1");
    z1 = account(z, "z1");
    z2 = account(z, "z2");
    // 1: G2 and its sub-group, A's direct members only.
    rule({.UserGroupId = {g2.Id}, .UserRecur = true, .AssetGroupId = {a.Id}, .Enable = true});
    // 2: G2's direct members, A and its sub-group.
    rule({.UserGroupId = {g2.Id}, .AssetGroupId = {a.Id}, .AssetRecur = true, .Enable = true});
    // 3: carol, account z2 alone.
    rule({.UserId = {carol}, .AccountId = {std::to_string(z2)}, .Enable = true});
    // 4: G1, account x1 alone (X is granted whole to alice by rule 1 too).
    rule({.UserGroupId = {g1.Id}, .AccountId = {std::to_string(x1)}, .Enable = true});
    // 5: disabled, G3 to the whole of Z.
    rule({.UserGroupId = {g3.Id}, .AssetId = {z}, .Enable = false});
    // 6: G3, account z1 alone.
    rule({.UserGroupId = {g3.Id}, .AccountId = {std::to_string(z1)}, .Enable = true});
  }

  Lines ofUser(const std::string& id) {
    auto r = ReachOfUser(db(), bg, id);
    EXPECT_TRUE(r) << r.error().message();
    Lines out;
    if (r) {
      for (const auto& e : *r) out.push_back(line(e.Name, e));
    }
    return out;
  }
  Lines ofAsset(const std::string& id) {
    auto r = ReachOfAsset(db(), bg, id);
    EXPECT_TRUE(r) << r.error().message();
    Lines out;
    if (r) {
      for (const auto& e : *r) out.push_back(line(e.Username, e));
    }
    return out;
  }

  store::UserGroup g1, g2, g21, g3;
  store::AssetGroup a, a1;
  std::string alice, bob, carol, x, y, z;
  std::int64_t x1 = 0, z1 = 0, z2 = 0;
};

TEST_F(Reach, WhatEachUserReachesAndThroughWhichRules) {
  // alice: X whole through the sub-group G21 (rule 1, user recursion) and
  // x1 alone (rule 4); not Y, which rule 1 leaves out without asset
  // recursion; z1 alone (rule 6), the disabled rule 5 adding nothing.
  EXPECT_EQ(ofUser(alice), (Lines{"X: x1 x2 [1 4]", "Z: z1 [6]"}));
  EXPECT_EQ(ofUser(bob), (Lines{"X: x1 x2 [1 2]", "Y: y1 [2]"}));
  EXPECT_EQ(ofUser(carol), (Lines{"Z: z2 [3]"}));
}

TEST_F(Reach, WhoReachesEachAssetAndThroughWhichRules) {
  EXPECT_EQ(ofAsset(x), (Lines{"u1: x1 x2 [1 4]", "u2: x1 x2 [1 2]"}));
  EXPECT_EQ(ofAsset(y), (Lines{"u2: y1 [2]"}));
  EXPECT_EQ(ofAsset(z), (Lines{"u1: z1 [6]", "u3: z2 [3]"}));
}

TEST_F(Reach, EnablingARuleAddsItsGrantAndItsId) {
  ASSERT_TRUE(db().execute(bg, "UPDATE \"rule\" SET \"enable\" = 1 WHERE \"id\" = 5"));
  EXPECT_EQ(ofUser(alice), (Lines{"X: x1 x2 [1 4]", "Z: z1 z2 [5 6]"}));
  EXPECT_EQ(ofAsset(z), (Lines{"u1: z1 z2 [5 6]", "u3: z2 [3]"}));
  ASSERT_TRUE(db().execute(bg, "UPDATE \"rule\" SET \"enable\" = 0"));
  EXPECT_EQ(ofUser(alice), Lines{});
  EXPECT_EQ(ofAsset(x), Lines{});
}

TEST_F(Reach, EntriesCarryTheAssetAndUserColumns) {
  auto assets = ReachOfUser(db(), bg, carol);
  ASSERT_TRUE(assets);
  ASSERT_EQ(assets->size(), 1u);
  const auto& e = assets->front();
  EXPECT_EQ(e.Id, z);
  EXPECT_EQ(e.Address, "10.9.0.3");
  EXPECT_EQ(e.App, "tcp");
  EXPECT_EQ(e.Port, 22);
  EXPECT_EQ(e.Accounts, (std::vector<ReachAccount>{{z2, "z2"}}));

  auto users = ReachOfAsset(db(), bg, z);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ(users->at(1).Id, carol);
  EXPECT_EQ(users->at(1).TunnelAddress, tunnelOf(3));
}

TEST_F(Reach, UnknownIdsAreRefusedByName) {
  for (const auto& id : std::vector<std::string>{"", "0", "no-such-id", x}) {
    auto r = ReachOfUser(db(), bg, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "找不到该用户");
  }
  for (const auto& id : std::vector<std::string>{"", "0", "no-such-id", alice}) {
    auto r = ReachOfAsset(db(), bg, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "找不到该资产");
  }
}

// Over a generated rule set: a (user, asset) pair is listed, from either
// side, exactly when an enabled rule has the user's tunnel address among
// its compiled sources and the asset's entry among its compiled
// destinations, with exactly those rules' ids; and the accounts listed for
// a user are those the client routes show the user.
class ReachAgreement : public testing::Access {};

TEST_F(ReachAgreement, ReachAgreesWithTheCompilerAndTheClientView) {
  auto g = generate(20261218);
  auto tables = loadRuleTables(db(), bg);
  ASSERT_TRUE(tables);
  auto rules = ListRules(db(), bg);
  ASSERT_TRUE(rules);
  auto identity = [](const std::string& h) -> std::optional<std::string> { return h; };
  // (tunnel address, destination entry) -> rule ids
  std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> compiled;
  for (const auto& r : *rules) {
    if (!r.Enable) continue;
    auto dst = ruleDestinations(*tables, r, identity);
    for (const auto& src : ruleSources(*tables, r)) {
      for (const auto& d : dst) compiled[{src, d}].push_back(r.Id);
    }
  }
  auto entryOf = [](const std::string& address) { return address + ",tcp:22"; };

  std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> byUser, byAsset;
  for (std::size_t n = 1; n <= g.users.size(); ++n) {
    auto reach = ReachOfUser(db(), bg, g.users[n - 1]);
    ASSERT_TRUE(reach) << reach.error().message();
    for (const auto& e : *reach) byUser[{tunnelOf(static_cast<int>(n)), entryOf(e.Address)}] = e.RuleIds;

    // The client's view: the same assets, each with the same accounts.
    auto client = getUserRuleInfos(db(), bg, tunnelOf(static_cast<int>(n)));
    ASSERT_TRUE(client);
    std::set<std::pair<std::string, std::string>> shown, listed;
    for (const auto& a : client->assets) {
      for (const auto& acc : a.accounts) shown.insert({a.asset.Name, acc.Username});
    }
    for (const auto& e : *reach) {
      for (const auto& acc : e.Accounts) listed.insert({e.Name, acc.Username});
    }
    EXPECT_EQ(listed, shown) << "user " << n;
  }
  for (std::size_t k = 1; k <= g.assets.size(); ++k) {
    auto reach = ReachOfAsset(db(), bg, g.assets[k - 1]);
    ASSERT_TRUE(reach) << reach.error().message();
    for (const auto& e : *reach) byAsset[{e.TunnelAddress, entryOf("10.9.0." + std::to_string(k))}] = e.RuleIds;
  }
  EXPECT_EQ(byUser, compiled);
  EXPECT_EQ(byAsset, compiled);
  // The generated set is neither empty nor everything.
  EXPECT_GT(compiled.size(), 10u);
  EXPECT_LT(compiled.size(), 110u);
}

}  // namespace
}  // namespace veyra::ops
