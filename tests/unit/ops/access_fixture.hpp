// A real SQLite database with helpers that add groups, users, assets,
// accounts and rules, for the tests of what users reach.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/crypto.hpp"
#include "ops/access.hpp"
#include "ops/access_rules.hpp"
#include "store/dao.hpp"
#include "store/group_path.hpp"
#include "tunnel/temp_database.hpp"
#include "util/ids.hpp"
#include "support/background_context.hpp"

namespace veyra::ops::testing {

// Seeds a temporary database row by row so that a test can ask what a user reaches. Groups, users,
// assets and accounts are inserted directly, while rules go through RuleAddExec. The helpers
// return the ids or rows that later calls need, so a parent group comes before its children and
// all of them before the rules that name them. Row ids for memberships, accounts and rules count
// up from 1 in the order of the calls.
class Access : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ready()); }

  store::Database& db() { return tmp_.db(); }

  template <class Row>
  void insert(const store::Table<Row>& table, const Row& row) {
    // A fatal assertion leaves only the function it stands in, so after a failed insert the
    // calling helper still runs on, with the test already marked as failed.
    auto st = db().withConnection(test_support::bg, [&](store::Connection& conn) -> util::Status {
      auto r = store::insert(conn, table, store::Changes<Row>::all(row));
      if (!r) return util::fail(r.error());
      return util::ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  // A group under `parent` (nullptr: top level); returns the row.
  template <class Row>
  Row group(const store::Table<Row>& table, const std::string& name, const Row* parent = nullptr) {
    // The path is built from the parent's own path and id, so the parent must be a row that
    // group() returned, with Level filled in.
    Row g{util::newId(), name, parent ? store::childLevel(parent->Level, parent->Id) : "0",
          parent ? parent->Id : "0"};
    insert(table, g);
    return g;
  }
  std::string user(int n, const std::vector<std::string>& gids = {}) {
    store::User u;
    u.Id = util::newId();
    u.Username = "u" + std::to_string(n);
    u.TunnelAddress = tunnelOf(n);
    insert(store::tables::user, u);
    for (const auto& g : gids) join(u.Id, g);
    return u.Id;
  }
  void join(const std::string& userId, const std::string& groupId) {
    // User and asset memberships draw their row ids from this one counter.
    insert(store::tables::groupUser, store::GroupUser{++membership_, groupId, userId});
  }
  static std::string tunnelOf(int n) { return "100.100.1." + std::to_string(n) + "/32"; }
  std::string asset(const std::string& name, const std::vector<std::string>& gids, const std::string& address = "",
                    int octet = 0) {
    store::Asset a;
    a.Id = util::newId();
    a.Name = name;
    a.App = "tcp";
    // An octet of 0 means the next free number: the first asset made this way gets 10.9.0.1.
    // Passing an octet does not advance the counter, so a test that mixes both ways can give two
    // assets the same address.
    a.Address = address.empty() ? "10.9.0." + std::to_string(octet ? octet : ++assetOctet_) : address;
    a.Port = 22;
    insert(store::tables::asset, a);
    for (const auto& g : gids) insert(store::tables::groupAsset, store::GroupAsset{++membership_, g, a.Id});
    return a.Id;
  }
  std::int64_t account(const std::string& assetId, const std::string& username, const std::string& password = "pw") {
    // The column holds the sealed form, which is what the credential lookups open again.
    auto sealed = codec::Sm4EcbEncodeStr(password);
    EXPECT_TRUE(sealed);
    store::Account a{++accountId_, assetId, username, sealed ? *sealed : "", {}, {}};
    insert(store::tables::account, a);
    return a.Id;
  }
  void rule(RuleAddInput in) {
    // Replaces whatever id the caller set, so rules are numbered in the order they are added.
    in.Id = ++ruleId_;
    ASSERT_TRUE(RuleAddExec(ruleDeps_, test_support::bg, in));
  }
  // "name: acc1 acc2" per granted asset entry, in order.
  std::vector<std::string> grantsOf(int n) {
    auto g = getUserRuleInfos(db(), test_support::bg, tunnelOf(n));
    EXPECT_TRUE(g) << g.error().message();
    std::vector<std::string> out;
    // A failed lookup also returns an empty list, but the expectation above has already failed the
    // test, so it cannot pass as "no grants".
    if (!g) return out;
    for (const auto& a : g->assets) {
      std::string line = a.asset.Name + ":";
      for (const auto& acc : a.accounts) line += " " + acc.Username;
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> groupsOf(int n) {
    auto g = GetUserAssetGroup(db(), test_support::bg, tunnelOf(n));
    EXPECT_TRUE(g) << g.error().message();
    std::vector<std::string> out;
    if (g) {
      for (const auto& row : *g) out.push_back(row.Name);
    }
    return out;
  }

  // A generated rule set over user and asset groups three levels deep: 12
  // assets at 10.9.0.<k> (every third with a second account that no rule
  // names alone), 10 users at tunnelOf(k) (every third in three groups),
  // 36 rules of every shape, a fifth of them disabled.
  struct Generated {
    std::vector<std::string> users, assets;
  };
  Generated generate(std::uint32_t seed) {
    std::mt19937 rng(seed);
    // The standard fixes the sequence of mt19937, so a seed gives the same picks on every
    // platform. The range n must not be 0.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::vector<store::AssetGroup> ag;
    std::vector<store::UserGroup> ug;
    for (int k = 0; k < 9; ++k) {
      // Groups 0 to 2 are top level, and later ones take a parent from the row of three before
      // them: for k = 7 the index is (7 / 3 - 1) * 3 = 3 plus 0 to 2. The pointer is used up
      // before push_back can move the vector's elements.
      const store::AssetGroup* ap = k < 3 ? nullptr : &ag[static_cast<std::size_t>(k / 3 - 1) * 3 + pick(3)];
      ag.push_back(group(store::tables::assetGroup, "ag" + std::to_string(k), ap));
      const store::UserGroup* up = k < 3 ? nullptr : &ug[static_cast<std::size_t>(k / 3 - 1) * 3 + pick(3)];
      ug.push_back(group(store::tables::userGroup, "ug" + std::to_string(k), up));
    }
    std::vector<std::string> assets, users;
    std::vector<std::int64_t> accounts;
    for (int k = 1; k <= 12; ++k) {
      assets.push_back(asset("as" + std::to_string(k), {ag[pick(ag.size())].Id}, "", k));
      accounts.push_back(account(assets.back(), "acc" + std::to_string(k)));
      if (k % 3 == 0) account(assets.back(), "acc" + std::to_string(k) + "b");
    }
    for (int k = 1; k <= 10; ++k) users.push_back(user(k, {ug[pick(ug.size())].Id}));
    for (int k = 0; k < 36; ++k) {
      RuleAddInput r;
      // One pick in four names a single user, the other three a user group.
      switch (pick(4)) {
        case 0: r.UserId = {users[pick(users.size())]}; break;
        default: r.UserGroupId = {ug[pick(ug.size())].Id}; break;
      }
      // A quarter name an asset, a quarter an account and half an asset group.
      switch (pick(4)) {
        case 0: r.AssetId = {assets[pick(assets.size())]}; break;
        case 1: r.AccountId = {std::to_string(accounts[pick(accounts.size())])}; break;
        default: r.AssetGroupId = {ag[pick(ag.size())].Id}; break;
      }
      r.UserRecur = pick(2) == 1;
      r.AssetRecur = pick(2) == 1;
      r.Enable = pick(5) != 0;
      rule(r);
    }
    // Drawn after the rules, so the rules stay those of the seed.
    for (int k = 3; k <= 10; k += 3) {
      // Runs for users 3, 6 and 9. A draw may hit a group the user is already in, which adds a
      // second membership row for it.
      for (int extra = 0; extra < 2; ++extra) join(users[static_cast<std::size_t>(k - 1)], ug[pick(ug.size())].Id);
    }
    return {users, assets};
  }

  tunnel::test_support::TempDatabase tmp_;
  ApplyPending flag_;
  // Must stay below tmp_ and flag_: members are initialised in the order they are declared, and
  // this one uses both.
  RuleOpsDeps ruleDeps_{tmp_.db(), flag_, firewall::Host{}};
  std::int64_t membership_ = 0, accountId_ = 0, ruleId_ = 0;
  int assetOctet_ = 0;
};

}  // namespace veyra::ops::testing
