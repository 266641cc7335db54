// What a user may reach, against a real SQLite database: which rules apply
// (user recursion, disabled rules), what they grant (group recursion,
// account-only grants, repeats), agreement with the packet filter's
// compiler over a generated rule set, the plain credentials by id or web
// host, and the connect check that refuses before opening a password.
#include "ops/access.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "codec/crypto.hpp"
#include "ops/access_fixture.hpp"
#include "ops/personal_assets.hpp"
#include "store/dao.hpp"

namespace veyra::ops {
namespace {

using test_support::bg;
using testing::Access;

using Lines = std::vector<std::string>;

// Asset groups A > A1 > A11 and B; X in A1 (accounts x1, x2), Y in A11
// (y1), Z in B (z1). User groups U > U1; user 1 in U1, user 2 in none.
class AccessGrants : public Access {
 protected:
  void SetUp() override {
    Access::SetUp();
    a = group(store::tables::assetGroup, "A");
    a1 = group(store::tables::assetGroup, "A1", &a);
    a11 = group(store::tables::assetGroup, "A11", &a1);
    b = group(store::tables::assetGroup, "B");
    u = group(store::tables::userGroup, "U");
    u1 = group(store::tables::userGroup, "U1", &u);
    x = asset("X", {a1.Id});
    y = asset("Y", {a11.Id});
    z = asset("Z", {b.Id});
    x1 = account(x, "x1");
    x2 = account(x, "x2");
    account(y, "y1");
    account(z, "z1");
    alice = user(1, {u1.Id});
    bob = user(2);
  }

 public:
  // Public because the case functions reach these through an AccessGrants reference. Each test is
  // a derived class, and C++ does not let a derived class use protected members through a
  // reference to its base.
  store::AssetGroup a, a1, a11, b;
  store::UserGroup u, u1;
  std::string x, y, z, alice, bob;
  std::int64_t x1 = 0, x2 = 0;
};

TEST_F(AccessGrants, WhatEachRuleShapeGrants) {
  struct Case {
    const char* name;
    // Takes the fixture as an argument, since the ids a rule needs are new in each test.
    std::function<std::vector<RuleAddInput>(AccessGrants&)> rules;
    Lines assets;  // of user 1
    Lines groups;
  };
  const Case cases[] = {
      {"a disabled rule grants nothing",
       [](AccessGrants& t) { return std::vector<RuleAddInput>{{.UserId = {t.alice}, .AssetGroupId = {t.a.Id}, .AssetRecur = true}}; },
       {}, {}},
      {"a group without recursion: only its direct members",
       [](AccessGrants& t) { return std::vector<RuleAddInput>{{.UserId = {t.alice}, .AssetGroupId = {t.a1.Id}, .Enable = true}}; },
       {"X: x1 x2"}, {"A1"}},
      {"a group with recursion: every level below",
       [](AccessGrants& t) {
         // A has no assets of its own but is still listed as a visible group, along with both
         // levels below it.
         return std::vector<RuleAddInput>{{.UserId = {t.alice}, .AssetGroupId = {t.a.Id}, .AssetRecur = true, .Enable = true}};
       },
       {"X: x1 x2", "Y: y1"}, {"A", "A1", "A11"}},
      {"an account alone: that account, and its asset's groups visible",
       [](AccessGrants& t) {
         // Naming x2 opens that account and not its sibling x1, although both belong to X.
         return std::vector<RuleAddInput>{{.UserId = {t.alice}, .AccountId = {std::to_string(t.x2)}, .Enable = true}};
       },
       {"X: x2"}, {"A1"}},
      {"an asset granted by two rules comes twice",
       [](AccessGrants& t) {
         // One rule reaches user 1 by id and the other through U1. Grants are not merged, so the
         // asset and its group are both listed once per rule.
         return std::vector<RuleAddInput>{{.UserId = {t.alice}, .AssetId = {t.x}, .Enable = true},
                                          {.UserGroupId = {t.u1.Id}, .AssetGroupId = {t.a1.Id}, .Enable = true}};
       },
       {"X: x1 x2", "X: x1 x2"}, {"A1", "A1"}},
      {"a parent user group covers its sub-group only with recursion",
       [](AccessGrants& t) {
         // User 1 is in U1, below U. The first rule does not recurse, so Z is missing from the
         // result, and the second one does, which brings in Y.
         return std::vector<RuleAddInput>{{.UserGroupId = {t.u.Id}, .AssetId = {t.z}, .Enable = true},
                                          {.UserGroupId = {t.u.Id}, .UserRecur = true, .AssetId = {t.y}, .Enable = true}};
       },
       {"Y: y1"}, {"A11"}},
      {"a rule for another user grants nothing here",
       [](AccessGrants& t) { return std::vector<RuleAddInput>{{.UserId = {t.bob}, .AssetId = {t.x}, .Enable = true}}; },
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the rules of earlier cases would add to the grants of later ones. The fixture's
    // rule counter keeps running, so ids are not reused.
    ASSERT_TRUE(db().execute(bg, "DELETE FROM \"rule\""));
    for (auto& r : c.rules(*this)) rule(r);
    EXPECT_EQ(grantsOf(1), c.assets);
    EXPECT_EQ(groupsOf(1), c.groups);
  }
}

TEST_F(AccessGrants, AnAdministratorGetsNothingFromADisabledRule) {
  // Sets the administrator mark directly in the row, so that the disabled rule is all that stands
  // between this user and the asset.
  ASSERT_TRUE(db().execute(bg, "UPDATE \"user\" SET \"is_admin\" = 1 WHERE \"id\" = ?", {alice}));
  rule({.UserId = {alice}, .AssetId = {x}, .Enable = false});
  EXPECT_EQ(grantsOf(1), Lines{});
}

TEST_F(AccessGrants, OneGroupListsItsDirectMembersInGrantOrder) {
  rule({.UserId = {alice}, .AssetGroupId = {a.Id}, .AssetRecur = true, .Enable = true});
  // X is now granted twice, through the recursion from A and by name, which is why A1 lists it
  // twice below.
  rule({.UserId = {alice}, .AssetId = {x}, .Enable = true});
  auto of = [&](const std::string& gid) {
    Lines out;
    auto r = GetUserAssetOfGroup(db(), bg, tunnelOf(1), gid);
    EXPECT_TRUE(r);
    if (r) {
      for (const auto& g : *r) out.push_back(g.asset.Name);
    }
    return out;
  };
  EXPECT_EQ(of(a.Id), Lines{});  // sub-groups are asked for separately
  EXPECT_EQ(of(a1.Id), (Lines{"X", "X"}));
  EXPECT_EQ(of(a11.Id), Lines{"Y"});
  EXPECT_EQ(of(b.Id), Lines{});
}

TEST_F(AccessGrants, AnAddressOfNoUserIsRefusedByName) {
  auto g = getUserRuleInfos(db(), bg, "100.100.77.7/32");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "can not found user of 100.100.77.7/32");
}

TEST_F(AccessGrants, CredentialsByIdOrByNormalisedWebHost) {
  auto web = asset("W", {b.Id}, "intranet.example");
  account(web, "w1", "Web-Pass");
  auto mesh = asset("M", {b.Id}, "-");
  // The asset helper replaces an empty address with a generated one, so the empty address has to
  // be written afterwards with SQL.
  ASSERT_TRUE(db().execute(bg, "UPDATE \"asset\" SET \"address\" = '' WHERE \"id\" = ?", {mesh}));
  account(mesh, "m1", "Mesh-Pass");
  rule({.UserId = {alice}, .AssetId = {web, mesh, x}, .Enable = true});

  // Fixture account ids start at 1, so id 0 matches none and the answer can come only from the
  // host. The stored address is the bare name, so the scheme and the final slash must be stripped
  // before comparing.
  auto byHost = GetAccountInfo(db(), bg, tunnelOf(1), 0, "https://intranet.example/");
  ASSERT_TRUE(byHost) << byHost.error().message();
  EXPECT_EQ(*byHost, (std::vector<PlainAccount>{{"w1", "Web-Pass"}}));

  auto byId = GetAccountInfo(db(), bg, tunnelOf(1), x2, "");
  ASSERT_TRUE(byId) << byId.error().message();
  // Only x2: the mesh asset's empty address is no match for an empty host.
  EXPECT_EQ(*byId, (std::vector<PlainAccount>{{"x2", "pw"}}));

  // User 2 has no rule, so even an id that exists is refused.
  auto refused = GetAccountInfo(db(), bg, tunnelOf(2), x2, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not permit");

  auto strange = GetAccountInfo(db(), bg, "100.100.77.7/32", x2, "");
  ASSERT_FALSE(strange);
  // The message differs from the one getUserRuleInfos gives for the same unknown address: this
  // lookup puts its own in place of it.
  EXPECT_EQ(strange.error().message(), "parse user rules failed");
}

TEST_F(AccessGrants, PersonalFallbackAnswersForTheCallersOwnAssetsOnly) {
  auto sealed = codec::Sm4EcbEncodeStr("Mine-1");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(UserPersonalAssetAddExec(db(), bg, {501, tunnelOf(1), "mine", "http://mail.example"}));
  // The first value ties the account to personal asset 501. Asset 502 gets no account, which one
  // of the failing cases below needs.
  ASSERT_TRUE(UserPersonalAccountAddExec(db(), bg, {501, "me", *sealed}));
  ASSERT_TRUE(UserPersonalAssetAddExec(db(), bg, {502, tunnelOf(1), "empty", "http://empty.example"}));

  // Stored with http and asked for with https and a slash: the match is on the host alone.
  auto mine = PersonalAccountsOfHost(db(), bg, tunnelOf(1), "https://mail.example/");
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(*mine, (std::vector<PlainAccount>{{"me", "Mine-1"}}));
  // Three misses share one message: another user's host, the caller's own host without an account,
  // and a host nobody stored.
  for (const auto& [who, host] : {std::pair{2, "mail.example"}, std::pair{1, "empty.example"},
                                  std::pair{1, "other.example"}}) {
    auto r = PersonalAccountsOfHost(db(), bg, tunnelOf(who), host);
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().message(), "can not get accounts");
  }
}

TEST_F(AccessGrants, ConnectPermitsADescendantGroupOnlyWithRecursion) {
  // SetUp adds z1 last and y1 just before it, so the counter stands at 4 and y1 is 3. Adding an
  // account to SetUp after y1 would shift this.
  auto y1 = std::to_string(accountId_ - 1);  // y1
  rule({.UserId = {alice}, .AssetGroupId = {a.Id}, .Enable = true});
  auto refused = GetAccountInfoForConnect(db(), bg, tunnelOf(1), y1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not permit");

  // Changes the one stored rule in place, so recursion is all that differs between the refusal
  // above and the grant below. Y lies two levels under A.
  ASSERT_TRUE(db().execute(bg, "UPDATE \"rule\" SET \"asset_recur\" = 1"));
  auto granted = GetAccountInfoForConnect(db(), bg, tunnelOf(1), y1);
  ASSERT_TRUE(granted) << granted.error().message();
  EXPECT_EQ(granted->Username, "y1");
  EXPECT_EQ(granted->Password, "pw");
  // Y was the second asset created, hence the generated octet 2.
  EXPECT_EQ(granted->Address, "10.9.0.2");
  EXPECT_EQ(granted->LoginUrl, "");
}

TEST_F(AccessGrants, ConnectDecidesBeforeOpeningThePassword) {
  // A password that cannot be opened: a refused request says "not permit",
  // so it never got as far as opening it.
  ASSERT_TRUE(db().execute(bg, "UPDATE \"account\" SET \"password\" = 'zz' WHERE \"id\" = ?", {x1}));
  auto refused = GetAccountInfoForConnect(db(), bg, tunnelOf(2), std::to_string(x1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not permit");

  // The same request now gets past the permission check, so the error changes to the decode
  // failure. That proves that the password really was unreadable during the refusal above.
  rule({.UserId = {bob}, .AccountId = {std::to_string(x1)}, .Enable = true});
  auto broken = GetAccountInfoForConnect(db(), bg, tunnelOf(2), std::to_string(x1));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "account password decode failed");
  // The account rule names x1 only: its sibling on the same asset stays shut.
  auto sibling = GetAccountInfoForConnect(db(), bg, tunnelOf(2), std::to_string(x2));
  ASSERT_FALSE(sibling);
  EXPECT_EQ(sibling.error().message(), "not permit");
}

TEST_F(AccessGrants, ConnectFailuresNameWhatWasMissing) {
  // Written with SQL to get an account whose asset does not exist.
  ASSERT_TRUE(db().execute(bg, "INSERT INTO \"account\" (\"id\", \"asset_id\", \"username\", \"password\") "
                               "VALUES (900, 'gone', 'o', '')"));
  // User 1 has no rules here, yet none of these says "not permit": a missing account or asset is
  // reported ahead of the permission. Text that is not a number and a number too large for 64 bits
  // count as unknown ids, not as errors of their own.
  const std::pair<std::string, std::string> cases[] = {
      {"99999", "account id not found"},
      {"-1", "account id not found"},
      {"abc", "account id not found"},
      {"99999999999999999999999", "account id not found"},
      {"900", "asset not found"},
  };
  for (const auto& [id, message] : cases) {
    auto r = GetAccountInfoForConnect(db(), bg, tunnelOf(1), id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), message) << id;
  }
  // Here the account and its asset exist, so the lookup gets as far as the rules of the unknown
  // address.
  auto stranger = GetAccountInfoForConnect(db(), bg, "100.100.77.7/32", std::to_string(x1));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "get user rules failed");
}

// A generated rule set over groups three levels deep: a user is granted an
// asset exactly when the compiled packet filter lets the user's tunnel
// address reach the asset's destination entry through some enabled rule.
TEST_F(Access, GrantsAgreeWithTheCompiledPacketFilter) {
  generate(20261216);

  auto tables = loadRuleTables(db(), bg);
  ASSERT_TRUE(tables);
  auto rules = ListRules(db(), bg);
  ASSERT_TRUE(rules);
  std::set<std::pair<std::string, std::string>> reachable;  // (tunnel address, destination entry)
  for (const auto& r : *rules) {
    if (!r.Enable) continue;
    // The resolver returns its input unchanged. That is enough here because the generated assets
    // are tcp assets with IPv4 addresses, which need no name lookup.
    auto dst = ruleDestinations(*tables, r, [](const std::string& h) -> std::optional<std::string> { return h; });
    for (const auto& src : ruleSources(*tables, r)) {
      // Sources and destinations of one rule combine freely, but never across rules, so the pairs
      // are formed inside this loop.
      for (const auto& d : dst) reachable.insert({src, d});
    }
  }
  int granted = 0;
  for (int n = 1; n <= 10; ++n) {
    auto g = getUserRuleInfos(db(), bg, tunnelOf(n));
    ASSERT_TRUE(g);
    std::set<std::string> seen;
    // Each generated asset has its own address, so the address identifies it. The set folds assets
    // granted by several rules into one, as the filter side does with its pairs.
    for (const auto& a : g->assets) seen.insert(a.asset.Address);
    for (int k = 1; k <= 12; ++k) {
      const std::string address = "10.9.0." + std::to_string(k);
      // The fixture gives its assets app tcp and port 22, which fixes the form of the entry.
      bool filter = reachable.contains({tunnelOf(n), address + ",tcp:22"});
      EXPECT_EQ(seen.contains(address), filter) << "user " << n << " asset " << k;
      // Adds 1 for a reachable pair and 0 otherwise.
      granted += filter;
    }
  }
  // The generated set is neither empty nor everything.
  EXPECT_GT(granted, 10);
  // There are 10 * 12 = 120 pairs. If nearly all or nearly none were granted, the comparison above
  // could hold even with broken recursion.
  EXPECT_LT(granted, 110);
}

}  // namespace
}  // namespace veyra::ops
