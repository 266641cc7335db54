// The asset, asset group and account executors against a real SQLite
// database: rows and node identities, memberships, what a failure leaves,
// the peer taken off the tunnel, the upsert of accounts and the
// apply-pending flag.
#include "ops/assets.hpp"

#include <gtest/gtest.h>

#include "cluster/rpc.hpp"
#include "codec/crypto.hpp"
#include "store/dao.hpp"
#include "store/lookup.hpp"
#include "ops/table_rows.hpp"
#include "tunnel/temp_database.hpp"
#include "util/ids.hpp"
#include "support/background_context.hpp"

namespace veyra::ops {
namespace {

using test_support::bg;

// Runs the asset executors through one fixture that owns a temporary database, an apply-pending
// flag and a list of the public keys handed to the offline callback. A test calls an executor,
// then reads the tables back through rows() and compares them with flag_ and offlined_. The
// callback answers with a failure each time, so a delete that succeeds here has got past that
// failure. Members are built in declaration order, so deps_ must stay below the members its
// initializer uses.
class AssetOps : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a database
  // that did not open.
  void SetUp() override { ASSERT_TRUE(tmp_.ready()); }

  // An empty where reads the whole table; otherwise each ? in it is bound from params. Many tests
  // index into the result, so they depend on the row order tableRows returns.
  template <class Row>
  std::vector<Row> rows(const store::Table<Row>& table, std::string_view where = {},
                        std::vector<store::SqlValue> params = {}) {
    return testing::tableRows(tmp_.db(), table, where, std::move(params));
  }
  // Keeps the order of the membership rows, so callers can check order as well as content.
  std::vector<std::string> groupsOf(const std::string& aid) {
    std::vector<std::string> out;
    for (const auto& m : rows(store::tables::groupAsset, "\"aid\" = ?", {aid})) out.push_back(m.Gid);
    return out;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; the id comes
  // back even if the add failed. Tests that check flag_ clear it after the groups are made, so
  // that only the step under test can raise it.
  std::string addGroup(const std::string& name, const std::string& parent = "") {
    auto id = util::newId();
    auto st = AssetGroupAddExec(deps_, bg, {id, name, parent});
    EXPECT_TRUE(st) << st.error().message();
    return id;
  }
  static AssetAddInput asset(const std::string& id, int n, std::vector<std::string> groups = {}) {
    AssetAddInput in;
    in.Id = id;
    in.TunnelAddress = "100.100.9." + std::to_string(n) + "/32";
    in.PublicKey = "pub-" + std::to_string(n);
    in.PrivateKey = "priv-" + std::to_string(n);
    in.Name = "host-" + std::to_string(n);
    in.App = "ssh";
    in.Port = 22;
    in.Address = "10.0.0." + std::to_string(n);
    in.GroupIDs = std::move(groups);
    // Not zero, so that the edit test can tell a kept rule from a cleared one.
    in.WebRuleId = 3;
    return in;
  }

  tunnel::test_support::TempDatabase tmp_;
  ApplyPending flag_;
  // Holds the keys in call order; an empty list proves the callback was not reached.
  std::vector<std::string> offlined_;
  AssetOpsDeps deps_{tmp_.db(), flag_, [this](const std::string& key) -> util::Status {
                       offlined_.push_back(key);
                       return util::fail("未找到该节点");  // not on this device: never fails a delete
                     }};
};

// The groups are passed as g2, g1, against their order of creation, so the final comparison shows
// that memberships follow the request.
TEST_F(AssetOps, AddStoresTheAssetItsNodeWithTheKeySealedAndItsGroupsInOrder) {
  auto g1 = addGroup("a"), g2 = addGroup("b");
  flag_.clear();
  ASSERT_TRUE(AssetAddExec(deps_, bg, asset("a1", 1, {g2, g1})));

  auto nodes = rows(store::tables::node);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].TypeName, "asset");
  EXPECT_EQ(nodes[0].TunnelAddress, "100.100.9.1/32");
  EXPECT_EQ(nodes[0].PublicKey, "pub-1");
  // Every character must be a lower-case hex digit. An empty string would pass this check too;
  // decoding back to priv-1 below rules that out.
  EXPECT_EQ(nodes[0].PrivateKey.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(nodes[0].PrivateKey.find("priv"), std::string::npos);
  EXPECT_EQ(*codec::Sm4EcbDecodeStr(nodes[0].PrivateKey), "priv-1");

  auto assets = rows(store::tables::asset);
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].TunnelAddress, "100.100.9.1/32");
  EXPECT_EQ(assets[0].WebRuleId, 3);
  EXPECT_EQ(groupsOf("a1"), (std::vector<std::string>{g2, g1}));
  EXPECT_TRUE(flag_.pending());

  // No groups at all is fine.
  ASSERT_TRUE(AssetAddExec(deps_, bg, asset("a2", 2)));
  EXPECT_TRUE(groupsOf("a2").empty());
}

// The database starts with one complete asset, so each count must still be 1 after every refused
// add, whichever step refused it.
TEST_F(AssetOps, AFailedAddLeavesNoNodeAssetOrMembership) {
  auto g = addGroup("a");
  ASSERT_TRUE(AssetAddExec(deps_, bg, asset("a1", 1, {g})));
  struct Case {
    const char* name;
    AssetAddInput in;
    std::string error;  // a part of the message
  };
  // With n = 9 the address and key are new, which leaves the name as the only clash. sameKey does
  // the same for the public key.
  auto taken = asset("a9", 9, {g});
  taken.Name = "host-1";
  auto sameKey = asset("a8", 8, {g});
  sameKey.PublicKey = "pub-1";
  const Case cases[] = {
      {"unknown group", asset("a2", 2, {g, util::newId()}), "group ids error"},
      {"repeated group", asset("a3", 3, {g, g}), "group ids error"},
      {"empty group id", asset("a4", 4, {g, ""}), "group ids error"},
      {"taken name", taken, "UNIQUE"},
      {"taken public key", sameKey, "UNIQUE"},
      {"taken tunnel address", asset("a5", 1), "UNIQUE"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, since the successful add above or an earlier case could otherwise
    // explain a raised flag.
    flag_.clear();
    auto st = AssetAddExec(deps_, bg, c.in);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.name << ": " << st.error().message();
    EXPECT_EQ(rows(store::tables::node).size(), 1u) << c.name;
    EXPECT_EQ(rows(store::tables::asset).size(), 1u) << c.name;
    EXPECT_EQ(rows(store::tables::groupAsset).size(), 1u) << c.name;
    EXPECT_FALSE(flag_.pending()) << c.name;
  }
}

// Empty text and zero mean "keep", but IsMesh and the group list have no such value: each edit
// writes false as false and takes an empty list as no groups.
TEST_F(AssetOps, EditWritesWhatIsSetClearsMeshAndReconcilesGroups) {
  auto g1 = addGroup("a"), g2 = addGroup("b"), g3 = addGroup("c");
  auto in = asset("a1", 1, {g1, g2});
  // Starts as true so that the first edit has something to clear.
  in.IsMesh = true;
  ASSERT_TRUE(AssetAddExec(deps_, bg, in));
  // before[0] is g1's row and before[1] is g2's. Going from {g1, g2} to {g2, g3} must drop the
  // first, leave the second alone and append one for g3.
  auto before = rows(store::tables::groupAsset);

  // The inline switch: only IsMesh false and the groups; zero port and web
  // rule and empty texts keep what is stored.
  ASSERT_TRUE(AssetEditExec(deps_, bg, AssetEditInput{"a1", "", "", 0, "", false, {g2, g3}, 0}));
  auto a = rows(store::tables::asset)[0];
  EXPECT_FALSE(a.IsMesh);
  EXPECT_EQ(a.Name, "host-1");
  EXPECT_EQ(a.Port, 22);
  EXPECT_EQ(a.WebRuleId, 3);
  EXPECT_EQ(a.Address, "10.0.0.1");
  auto after = rows(store::tables::groupAsset);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[1]);  // g2's row stays as it was
  EXPECT_EQ(after[1].Gid, g3);

  ASSERT_TRUE(AssetEditExec(deps_, bg, AssetEditInput{"a1", "renamed", "rdp", 3389, "h.example", true, {}, 7}));
  a = rows(store::tables::asset)[0];
  EXPECT_EQ(a.Name, "renamed");
  EXPECT_EQ(a.App, "rdp");
  EXPECT_EQ(a.Port, 3389);
  EXPECT_EQ(a.WebRuleId, 7);
  EXPECT_TRUE(a.IsMesh);
  EXPECT_TRUE(groupsOf("a1").empty());
}

TEST_F(AssetOps, DeleteTakesAssetMembershipsNodeAndPeerButKeepsAccounts) {
  auto g = addGroup("a");
  ASSERT_TRUE(AssetAddExec(deps_, bg, asset("a1", 1, {g})));
  ASSERT_TRUE(AssetAddExec(deps_, bg, asset("a2", 2, {g})));
  ASSERT_TRUE(UpdateAccountOfAssetExec(deps_, bg, {AccountRow{11, "a1", "root", "sealed", {}, {}}}));
  flag_.clear();

  ASSERT_TRUE(AssetDelExec(deps_, bg, "a1"));
  // The delete was given only the asset id, so pub-1 must have come from the stored rows.
  EXPECT_EQ(offlined_, std::vector<std::string>{"pub-1"});
  EXPECT_EQ(rows(store::tables::asset).size(), 1u);
  EXPECT_EQ(rows(store::tables::node).size(), 1u);
  EXPECT_EQ(rows(store::tables::node)[0].PublicKey, "pub-2");
  EXPECT_TRUE(groupsOf("a1").empty());
  EXPECT_EQ(groupsOf("a2").size(), 1u);
  EXPECT_EQ(rows(store::tables::account).size(), 1u);
  EXPECT_TRUE(flag_.pending());

  flag_.clear();
  // The asset is already gone, so the call fails before it reaches the callback or the flag:
  // offlined_ keeps its single entry.
  auto st = AssetDelExec(deps_, bg, "a1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), store::kNoRows);
  EXPECT_EQ(offlined_.size(), 1u);
  EXPECT_FALSE(flag_.pending());
}

TEST_F(AssetOps, AMissingNodeRowFailsTheDeleteAndKeepsTheAsset) {
  ASSERT_TRUE(AssetAddExec(deps_, bg, asset("a1", 1)));
  // Leaves an asset whose node cannot be found, so the delete has no key to take offline and must
  // keep the asset row.
  ASSERT_TRUE(tmp_.db().execute(bg, "DELETE FROM \"node\""));
  ASSERT_FALSE(AssetDelExec(deps_, bg, "a1"));
  EXPECT_EQ(rows(store::tables::asset).size(), 1u);
  EXPECT_TRUE(offlined_.empty());
}

// The tree is top > mid > leaf, with other beside it. Deleting mid must also take leaf, which
// leaves top and other: two rows.
TEST_F(AssetOps, GroupDeleteTakesDescendantsAndTheirMembershipsNotTheAssets) {
  auto top = addGroup("top");
  auto mid = addGroup("mid", top);
  auto leaf = addGroup("leaf", mid);
  auto other = addGroup("other");
  ASSERT_TRUE(AssetAddExec(deps_, bg, asset("a1", 1, {leaf, other})));
  ASSERT_TRUE(AssetGroupEditExec(deps_, bg, {mid, "middle"}));
  EXPECT_EQ(rows(store::tables::assetGroup, "\"id\" = ?", {mid})[0].Name, "middle");
  // Level lists the ancestors' ids from 0 down to the parent, without the group itself. It holds
  // ids and not names, so renaming mid leaves it valid.
  EXPECT_EQ(rows(store::tables::assetGroup, "\"id\" = ?", {leaf})[0].Level, "0," + top + "," + mid);

  ASSERT_TRUE(AssetGroupDelExec(deps_, bg, mid));
  EXPECT_EQ(rows(store::tables::assetGroup).size(), 2u);
  EXPECT_EQ(groupsOf("a1"), std::vector<std::string>{other});
  EXPECT_EQ(rows(store::tables::asset).size(), 1u);
  // Group 0 is no row: nothing happens.
  ASSERT_TRUE(AssetGroupDelExec(deps_, bg, "0"));
  ASSERT_TRUE(AssetGroupEditExec(deps_, bg, {"0", "x"}));
  EXPECT_EQ(rows(store::tables::assetGroup).size(), 2u);
}

TEST_F(AssetOps, AccountUpsertUpdatesKnownIdsInsertsOthersUnderTheirIdsAndKeepsEmptyFields) {
  ASSERT_TRUE(UpdateAccountOfAssetExec(deps_, bg, {AccountRow{5, "a1", "root", "s-root", {}, {}}}));
  auto created = rows(store::tables::account)[0].CreateAt;
  flag_.clear();
  ASSERT_TRUE(UpdateAccountOfAssetExec(deps_, bg,
                                       {AccountRow{5, "a1", "admin", "", {}, {}},
                                        AccountRow{1765843200000 * 256 + 2, "a1", "guest", "s-guest", {}, {}},
                                        AccountRow{0, "a1", "legacy", "s-legacy", {}, {}}}));
  auto accounts = rows(store::tables::account);
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].Id, 5);
  EXPECT_EQ(accounts[0].Username, "admin");
  EXPECT_EQ(accounts[0].Password, "s-root");  // an empty password keeps the stored one
  EXPECT_EQ(accounts[0].CreateAt, created);
  EXPECT_EQ(accounts[1].Id, 1765843200000 * 256 + 2);
  EXPECT_GT(accounts[2].Id, accounts[1].Id);  // no id: the database numbers it
  EXPECT_TRUE(flag_.pending());

  // One row over the limit. The whole call is refused, so the count stays at 3 instead of growing
  // up to the limit.
  auto tooMany = std::vector<AccountRow>(kMaxAccountsPerUpdate + 1, AccountRow{0, "a1", "u", "p", {}, {}});
  EXPECT_FALSE(UpdateAccountOfAssetExec(deps_, bg, tooMany));
  EXPECT_EQ(rows(store::tables::account).size(), 3u);
}

TEST_F(AssetOps, AccountDeleteTakesOnlyAWholeDecimalId) {
  // 15 ends in 5, so a partial match on "5" would remove both rows.
  ASSERT_TRUE(UpdateAccountOfAssetExec(deps_, bg, {AccountRow{5, "a1", "u5", "p", {}, {}},
                                                  AccountRow{15, "a1", "u15", "p", {}, {}}}));
  // "5 OR 1=1" must not be read as 5 by stopping at the space, and the last value has 20 digits,
  // more than a 64-bit integer can hold.
  for (const char* bad : {"", "abc", "5 OR 1=1", "-5", "0", "99999999999999999999"}) {
    EXPECT_FALSE(AccountDelExec(deps_, bg, bad)) << bad;
  }
  EXPECT_EQ(rows(store::tables::account).size(), 2u);
  ASSERT_TRUE(AccountDelExec(deps_, bg, "5"));
  auto left = rows(store::tables::account);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Id, 15);
}

TEST_F(AssetOps, ReplayedArgumentsComeBackAsTheSameRecords) {
  cluster::Services services;
  // Must come first: both the conversion of the text and the invocation look the method up by name
  // in services.
  registerAssetOps(services, deps_);
  // The configuration log keeps account rows under their field names.
  auto payload = services.payloadFromArgText(
      "UpdateAccountOfAsset", R"([{"Id":7,"AssetId":"a1","Username":"u","Password":"s"}])");
  ASSERT_TRUE(payload) << payload.error().message();
  auto reply = services.invoke(bg, cluster::kSyncExecService, "UpdateAccountOfAsset", *payload);
  ASSERT_TRUE(reply) << reply.error().message();
  auto accounts = rows(store::tables::account);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].Id, 7);
  EXPECT_EQ(accounts[0].Password, "s");
}

}  // namespace
}  // namespace veyra::ops
