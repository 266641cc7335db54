// The user and group executors against a real SQLite database: rows,
// memberships, the apply-pending flag and the users-changed hook.
#include "ops/users.hpp"

#include <gtest/gtest.h>

#include <set>

#include "store/dao.hpp"
#include "store/group_path.hpp"
#include "ops/table_rows.hpp"
#include "tunnel/temp_database.hpp"
#include "util/ids.hpp"
#include "support/background_context.hpp"

namespace veyra::ops {
namespace {

using test_support::bg;

// Each test gets its own empty database, pending flag and hook counter. The executors see them
// only through deps_, so a test can tell a change of rows from a change of the flag or a run of
// the hook.
class UserOps : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ready()); }

  template <class Row>
  std::vector<Row> rows(const store::Table<Row>& table, std::string_view where = {},
                        std::vector<store::SqlValue> params = {}) {
    return testing::tableRows(tmp_.db(), table, where, std::move(params));
  }
  // Collects the group ids into a set, which hides both the order and any repeated row. Tests that
  // care about either read the membership table through rows() instead.
  std::set<std::string> groupsOf(const std::string& uid) {
    std::set<std::string> out;
    for (const auto& m : rows(store::tables::groupUser, "\"uid\" = ?", {uid})) out.insert(m.Gid);
    return out;
  }
  // Generates the id itself because UserGroupAddExec refuses ids of another form. An empty parent
  // makes a top-level group. The helper returns a value, so it can only use EXPECT: after a
  // failure the test runs on with an id that has no row.
  std::string addGroup(const std::string& name, const std::string& parent = "") {
    auto id = util::newId();
    auto st = UserGroupAddExec(deps_, bg, {id, name, parent});
    EXPECT_TRUE(st) << st.error().message();
    return id;
  }
  // The input struct wants the address before the name, while this helper takes the name first;
  // swapping them would still compile. A failed ASSERT here leaves only the helper, not the
  // calling test.
  void addUser(const std::string& id, const std::string& name, const std::string& address,
               std::vector<std::string> groups = {}) {
    auto st = UserAddExec(deps_, bg, {id, address, name, "digest", "nick", std::move(groups)});
    ASSERT_TRUE(st) << st.error().message();
  }

  tunnel::test_support::TempDatabase tmp_;
  ApplyPending flag_;
  int hookRuns_ = 0;
  // Must stay below tmp_ and flag_, since members are initialised in order of declaration and this
  // one is built from both.
  UserOpsDeps deps_{tmp_.db(), flag_, [this] { ++hookRuns_; }};
};

TEST_F(UserOps, AddStoresTheUserAndItsMembershipsThenSetsTheFlagAndRunsTheHook) {
  auto g1 = addGroup("a"), g2 = addGroup("b");
  // Clearing after the group setup means that a pending flag further down can only come from
  // adding the user.
  flag_.clear();
  addUser("u1", "alice", "100.100.1.1/32", {g2, "", g1});
  auto users = rows(store::tables::user);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].TunnelAddress, "100.100.1.1/32");
  EXPECT_FALSE(users[0].IsAdmin);
  auto members = rows(store::tables::groupUser);
  ASSERT_EQ(members.size(), 2u);  // list order, the empty entry skipped
  EXPECT_EQ(members[0].Gid, g2);
  EXPECT_EQ(members[1].Gid, g1);
  EXPECT_TRUE(flag_.pending());
  // Two group adds and one user add have run by now, so a count of 1 also shows that adding a
  // group does not run the hook.
  EXPECT_EQ(hookRuns_, 1);
}

TEST_F(UserOps, AFailedAddLeavesNothingAndNoFlag) {
  auto g = addGroup("a");
  addUser("u1", "alice", "100.100.1.1/32", {g});
  flag_.clear();
  // Replaying the same add (or taking a used address) fails on the unique
  // columns; the transaction leaves no membership behind.
  EXPECT_FALSE(UserAddExec(deps_, bg, {"u1", "100.100.1.2/32", "x", "d", "n", {g}}));
  // The call before reuses the id with a free address, this one a free id with the used address.
  // Both name an existing group, so a membership written before the failure and not rolled back
  // would raise the count to 2.
  EXPECT_FALSE(UserAddExec(deps_, bg, {"u2", "100.100.1.1/32", "y", "d", "n", {g}}));
  EXPECT_EQ(rows(store::tables::user).size(), 1u);
  EXPECT_EQ(rows(store::tables::groupUser).size(), 1u);
  EXPECT_FALSE(flag_.pending());
  EXPECT_EQ(hookRuns_, 1);
}

TEST_F(UserOps, EditMakesMembershipsEqualToTheWantedSet) {
  auto a = addGroup("a"), b = addGroup("b"), c = addGroup("c");
  addUser("u1", "alice", "100.100.1.1/32", {a, b});
  auto before = rows(store::tables::groupUser);
  struct Case {
    const char* name;
    std::vector<std::string> wanted;
    std::set<std::string> after;
  };
  // The cases build on each other: the memberships go from {a, b} to {a, b}, then {a, c}, then
  // none. The repeated c and the empty entry must not add rows or fail the edit.
  const Case cases[] = {
      {"same set", {b, a}, {a, b}},
      {"one swapped", {a, c, c, ""}, {a, c}},
      {"none", {}, {}},
  };
  for (const auto& k : cases) {
    // Empty texts and an absent flag mean "leave as it is", but the group list is taken literally:
    // an empty list removes every membership.
    ASSERT_TRUE(UserEditExec(deps_, bg, {"u1", "", std::nullopt, k.wanted, ""})) << k.name;
    EXPECT_EQ(groupsOf("u1"), k.after) << k.name;
    if (std::string(k.name) == "same set") {
      // The wanted order is b, a while the rows were stored as a, b. Deleting and inserting them
      // again would give the same set but another row order, which this comparison catches.
      EXPECT_EQ(rows(store::tables::groupUser), before) << "rows were rewritten";
    }
  }
}

TEST_F(UserOps, EditChangesOnlyWhatIsGiven) {
  addUser("u1", "alice", "100.100.1.1/32");
  ASSERT_TRUE(UserEditExec(deps_, bg, {"u1", "", true, {}, ""}));
  EXPECT_TRUE(rows(store::tables::user)[0].IsAdmin);
  ASSERT_TRUE(UserEditExec(deps_, bg, {"u1", "Al", std::nullopt, {}, ""}));  // absent flag stays
  auto u = rows(store::tables::user)[0];
  EXPECT_TRUE(u.IsAdmin);
  EXPECT_EQ(u.NickName, "Al");
  EXPECT_EQ(u.TunnelAddress, "100.100.1.1/32");
  ASSERT_TRUE(UserEditExec(deps_, bg, {"u1", "", false, {}, "100.100.1.9/32"}));  // present false clears
  u = rows(store::tables::user)[0];
  EXPECT_FALSE(u.IsAdmin);
  EXPECT_EQ(u.NickName, "Al");
  EXPECT_EQ(u.TunnelAddress, "100.100.1.9/32");
  // One add and three edits, each of which runs the hook once.
  EXPECT_EQ(hookRuns_, 4);
}

// Both users share one group, so a delete that went by group instead of by user would take bob's
// membership too.
TEST_F(UserOps, DeleteRemovesTheUserAndItsMembershipsOnly) {
  auto a = addGroup("a");
  addUser("u1", "alice", "100.100.1.1/32", {a});
  addUser("u2", "bob", "100.100.1.2/32", {a});
  ASSERT_TRUE(UserDelExec(deps_, bg, "u1"));
  ASSERT_EQ(rows(store::tables::user).size(), 1u);
  auto members = rows(store::tables::groupUser);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].Uid, "u2");
  EXPECT_EQ(rows(store::tables::userGroup).size(), 1u);
}

// The tree is top > mid > leaf, with other beside mid. Level holds the path of ancestors from "0"
// downwards without the group's own id, so leaf has "0,top,mid". Deleting mid therefore also takes
// leaf, whose path names it, and leaves other, whose path is "0,top".
TEST_F(UserOps, GroupPathsThreeLevelsDeepAndDeletionOfTheMiddle) {
  auto top = addGroup("top");
  auto mid = addGroup("mid", top);
  auto leaf = addGroup("leaf", mid);
  auto other = addGroup("other", top);
  // Uses at(0), so a missing row throws and fails the test instead of reading past the end.
  auto byId = [&](const std::string& id) { return rows(store::tables::userGroup, "\"id\" = ?", {id}).at(0); };
  EXPECT_EQ(byId(top).Level, "0");
  EXPECT_EQ(byId(top).ParentId, "0");
  EXPECT_EQ(byId(mid).Level, "0," + top);
  EXPECT_EQ(byId(leaf).Level, "0," + top + "," + mid);
  EXPECT_EQ(byId(leaf).ParentId, mid);

  addUser("u1", "alice", "100.100.1.1/32", {mid, leaf, other});
  flag_.clear();
  ASSERT_TRUE(UserGroupDelExec(deps_, bg, mid));
  EXPECT_TRUE(flag_.pending());
  std::set<std::string> left;
  for (const auto& g : rows(store::tables::userGroup)) left.insert(g.Id);
  EXPECT_EQ(left, (std::set<std::string>{top, other}));
  EXPECT_EQ(groupsOf("u1"), std::set<std::string>{other});
  EXPECT_EQ(rows(store::tables::user).size(), 1u);  // users stay
}

TEST_F(UserOps, GroupOperationsOnTheRootOrUnknownIdsChangeNothing) {
  auto top = addGroup("top");
  auto child = addGroup("child", top);
  flag_.clear();
  // "%" and a short text would match unrelated paths as patterns or
  // substrings; only whole generated ids are looked for in paths.
  for (const std::string& id : std::vector<std::string>{"", "0", "%", "_", "0,", top.substr(3, 10), util::newId()}) {
    // An id that matches no group is a success that does nothing, not an error. "0" is the
    // sharpest entry: it starts the path of both groups, so searching paths for it would delete
    // the whole tree.
    EXPECT_TRUE(UserGroupDelExec(deps_, bg, id)) << id;
    EXPECT_TRUE(UserGroupEditExec(deps_, bg, {id, "renamed"})) << id;
  }
  EXPECT_EQ(rows(store::tables::userGroup).size(), 2u);
  for (const auto& g : rows(store::tables::userGroup)) EXPECT_NE(g.Name, "renamed");
  EXPECT_FALSE(flag_.pending());
  ASSERT_TRUE(UserGroupEditExec(deps_, bg, {child, "renamed"}));
  EXPECT_EQ(rows(store::tables::userGroup, "\"id\" = ?", {child}).at(0).Name, "renamed");
  EXPECT_FALSE(flag_.pending());  // a rename does not change who the rules name
}

// Both refusals must come before anything is written: the table stays empty and the flag stays
// clear. The missing parent has a well-formed id, so it fails on the lookup and not on the id's
// form.
TEST_F(UserOps, GroupAddRefusesAMissingParentAndAnIdNotGenerated) {
  auto missing = UserGroupAddExec(deps_, bg, {util::newId(), "x", util::newId()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), store::kNoRows);
  auto shortId = UserGroupAddExec(deps_, bg, {"1", "x", ""});
  ASSERT_FALSE(shortId);
  EXPECT_EQ(shortId.error().message(), "invalid group id");
  EXPECT_TRUE(rows(store::tables::userGroup).empty());
  EXPECT_FALSE(flag_.pending());
}

}  // namespace
}  // namespace veyra::ops
