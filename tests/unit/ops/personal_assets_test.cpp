// Personal assets against a real SQLite database: the executors with ids
// chosen by the initiator, account lists changed by concurrent adds without
// losing either, repeated user names, the ownership check and the fetch.
#include "ops/personal_assets.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "codec/crypto.hpp"
#include "ops/table_rows.hpp"
#include "store/dao.hpp"
#include "store/lookup.hpp"
#include "tunnel/temp_database.hpp"
#include "support/background_context.hpp"

namespace veyra::ops {
namespace {

using test_support::bg;
// Tests personal assets and the accounts kept inside them, with two known users in a temporary
// database. Callers are identified by tunnel address, which the executors turn into a user id, so
// the users must exist before an asset can be added. The accounts of an asset are one JSON list in
// a column of its row, so adding or removing one means reading, changing and writing back the
// whole list. The tests on concurrency, the limit and damaged lists follow from that.
constexpr char kAlice[] = "100.100.1.1/32";
constexpr char kBob[] = "100.100.1.2/32";

class PersonalAssets : public ::testing::Test {
 protected:
  // The ids are plain text such as alice-id, so a test can check directly which user an address
  // was resolved to.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"user\" (\"id\", \"username\", \"password\", \"tunnel_address\") "
                                 "VALUES ('alice-id', 'alice', 'x', ?), ('bob-id', 'bob', 'x', ?)",
                             {std::string(kAlice), std::string(kBob)}));
  }
  store::Database& db() { return tmp_.db(); }
  std::vector<UserAssetRow> rows() { return testing::tableRows(db(), kUserAssetTable); }
  // Gives the names in stored order, repeats included. A missing asset and an empty list both give
  // an empty result; a list that cannot be read also fails the test.
  std::vector<std::string> usernames(std::int64_t id) {
    auto r = testing::tableRows(db(), kUserAssetTable, "\"id\" = ?", {id});
    std::vector<std::string> out;
    if (r.empty()) return out;
    auto accounts = personalAccounts(r.front().Accounts);
    EXPECT_TRUE(accounts);
    if (accounts) {
      for (const auto& a : *accounts) out.push_back(a.Username);
    }
    return out;
  }
  std::string seal(const std::string& plain) {
    auto s = codec::Sm4EcbEncodeStr(plain);
    EXPECT_TRUE(s);
    return s ? *s : "";
  }

  tunnel::test_support::TempDatabase tmp_;
};

TEST_F(PersonalAssets, AddUpdateDeleteKeepTheInitiatorsId) {
  // The LL suffix makes the product 64-bit. It comes to 452059136000003, far beyond 32 bits, so an
  // id cut short on the way to the database would show.
  const std::int64_t id = 1765856000000LL * 256 + 3;
  ASSERT_TRUE(UserPersonalAssetAddExec(db(), bg, {id, kAlice, "mail", "http://mail.example"}));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Id, id);
  EXPECT_EQ(r[0].Uid, "alice-id");
  EXPECT_TRUE(r[0].CreateAt.has_value());

  // Empty texts are written as given here, unlike in the asset edit, where they keep the stored
  // value.
  ASSERT_TRUE(UserPersonalAssetUpdateExec(db(), bg, {id, "", ""}));
  r = rows();
  EXPECT_EQ(r[0].Name, "");
  EXPECT_EQ(r[0].Address, "");

  auto nobody = UserPersonalAssetAddExec(db(), bg, {7, "100.100.9.9/32", "x", "http://x"});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "找不到该用户");

  ASSERT_TRUE(UserPersonalAssetDelExec(db(), bg, id));
  EXPECT_TRUE(rows().empty());
}

TEST_F(PersonalAssets, TwoConcurrentAddersLoseNoAccount) {
  ASSERT_TRUE(UserPersonalAssetAddExec(db(), bg, {11, kAlice, "site", "http://site"}));
  // Sealed once, before the threads start; both only read it.
  const std::string sealed = seal("p");
  constexpr int kEach = 25;
  // The prefix keeps the two threads' names apart: a0 to a24 and b0 to b24.
  auto adder = [&](const std::string& prefix) {
    for (int k = 0; k < kEach; ++k) {
      auto st = UserPersonalAccountAddExec(db(), bg, {11, prefix + std::to_string(k), sealed});
      EXPECT_TRUE(st) << st.error().message();
    }
  };
  std::thread one(adder, "a"), two(adder, "b");
  // Both threads must be finished before the list is read, and before the locals they use by
  // reference go away.
  one.join();
  two.join();
  auto names = usernames(11);
  EXPECT_EQ(names.size(), 2u * kEach);
  // 50 names in all, 25 of them starting with a, leaves 25 for the other thread, so neither
  // overwrote the other's list.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n[0] == 'a'; }), kEach);
}

TEST_F(PersonalAssets, RepeatedNamesAreKeptFetchedLastAndDeletedTogether) {
  ASSERT_TRUE(UserPersonalAssetAddExec(db(), bg, {12, kAlice, "site", "http://site"}));
  ASSERT_TRUE(UserPersonalAccountAddExec(db(), bg, {12, "me", seal("first")}));
  ASSERT_TRUE(UserPersonalAccountAddExec(db(), bg, {12, "other", seal("o")}));
  ASSERT_TRUE(UserPersonalAccountAddExec(db(), bg, {12, "me", seal("second")}));
  EXPECT_EQ(usernames(12), (std::vector<std::string>{"me", "other", "me"}));

  // Two accounts are called "me". The fetch returns the later one, with its password already
  // decoded.
  auto got = UserPersonalAccountGetUser(db(), bg, 12, "me");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Address, "http://site");
  EXPECT_EQ(got->Password, "second");
  auto none = UserPersonalAccountGetUser(db(), bg, 12, "nobody");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "无法获取该账号信息");
  // A missing asset and a missing account have different messages, so a caller can tell them
  // apart.
  auto gone = UserPersonalAccountGetUser(db(), bg, 999, "me");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "获取资产信息错误");

  ASSERT_TRUE(UserPersonalAccountDelExec(db(), bg, {12, "me"}));
  EXPECT_EQ(usernames(12), std::vector<std::string>{"other"});
  // Deleting a name that is not in the list succeeds and changes nothing, so a repeated delete
  // does no harm.
  ASSERT_TRUE(UserPersonalAccountDelExec(db(), bg, {12, "absent"}));
  EXPECT_EQ(usernames(12), std::vector<std::string>{"other"});
  ASSERT_TRUE(UserPersonalAccountDelExec(db(), bg, {12, "other"}));
  EXPECT_EQ(testing::tableRows(db(), kUserAssetTable).front().Accounts, "[]");

  auto unknown = UserPersonalAccountAddExec(db(), bg, {999, "me", seal("x")});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), store::kNoRows);
}

TEST_F(PersonalAssets, AListStopsAtItsLimitAndNothingChanges) {
  ASSERT_TRUE(UserPersonalAssetAddExec(db(), bg, {13, kAlice, "site", "http://site"}));
  // Fills the list to exactly the limit. Each of these adds must succeed, so the first refusal is
  // the one after it.
  for (std::size_t k = 0; k < kMaxPersonalAccounts; ++k) {
    ASSERT_TRUE(UserPersonalAccountAddExec(db(), bg, {13, "u" + std::to_string(k), "00"}));
  }
  auto over = UserPersonalAccountAddExec(db(), bg, {13, "one-more", "00"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "too many accounts");
  EXPECT_EQ(usernames(13).size(), kMaxPersonalAccounts);
}

TEST_F(PersonalAssets, OwnershipAndListingAreTheCallersOwn) {
  ASSERT_TRUE(UserPersonalAssetAddExec(db(), bg, {21, kAlice, "a", "http://a"}));
  ASSERT_TRUE(UserPersonalAssetAddExec(db(), bg, {22, kBob, "b", "http://b"}));
  EXPECT_TRUE(CheckUserPersonalAssetBelong(db(), bg, kAlice, 21));
  EXPECT_FALSE(CheckUserPersonalAssetBelong(db(), bg, kAlice, 22));
  EXPECT_FALSE(CheckUserPersonalAssetBelong(db(), bg, kAlice, 23));
  // The sign must count: -21 must not be taken for Alice's asset 21.
  EXPECT_FALSE(CheckUserPersonalAssetBelong(db(), bg, kAlice, -21));
  EXPECT_FALSE(CheckUserPersonalAssetBelong(db(), bg, "100.100.9.9/32", 21));

  auto mine = UserPersonalAssetList(db(), bg, kBob);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(mine->front().Id, 22);
  // An unknown caller gets an error, not an empty list, so it cannot be mistaken for a user
  // without assets.
  auto nobody = UserPersonalAssetList(db(), bg, "100.100.9.9/32");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "找不到该用户");
}

TEST_F(PersonalAssets, ADamagedListIsRefusedNotRewritten) {
  ASSERT_TRUE(UserPersonalAssetAddExec(db(), bg, {31, kAlice, "a", "http://a"}));
  // Valid JSON, but an object instead of a list. Starting again from an empty list would lose the
  // stored text, so the add must fail and leave the column exactly as it was.
  ASSERT_TRUE(db().execute(bg, "UPDATE \"user_asset\" SET \"accounts\" = '{\"username\":1}' WHERE \"id\" = 31"));
  auto st = UserPersonalAccountAddExec(db(), bg, {31, "me", "00"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "personal accounts damaged");
  EXPECT_EQ(testing::tableRows(db(), kUserAssetTable).front().Accounts, "{\"username\":1}");
}

}  // namespace
}  // namespace veyra::ops
