/*
 * Runs the update of a user's own password and nickname against a real database, then checks how
 * its input is written as JSON and as log text. The fixture inserts two users before each database
 * test. A test names the user by tunnel address, as the executor does, and reads rows back by id,
 * so it sees both the row that should change and the one that should not.
 */
#include "ops/users.hpp"

#include <gtest/gtest.h>

#include "cluster/detail/arg_text.hpp"
#include "codec/json.hpp"
#include "store/dao.hpp"
#include "tunnel/temp_database.hpp"

namespace veyra::ops {
namespace {

class UserUpdateInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    insertUser("u1", "alice", "100.100.1.1/32");
    insertUser("u2", "bob", "100.100.1.2/32");
  }
  void insertUser(const std::string& id, const std::string& name, const std::string& address) {
    auto st = tmp_.db().withConnection(util::Context::background(), [&](store::Connection& conn) -> util::Status {
      store::Changes<store::User> c;
      // Password and nickname are derived from the name, so a value written to the wrong row is
      // recognisable.
      c.set(&store::User::Id, id)
          .set(&store::User::Username, name)
          .set(&store::User::Password, "digest-" + name)
          .set(&store::User::NickName, "nick-" + name)
          .set(&store::User::TunnelAddress, address);
      auto inserted = store::insert(conn, store::tables::user, c);
      if (!inserted) return util::fail(inserted.error());
      return util::ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  // Expects exactly one row. Otherwise it records a failure and returns a default User, so the
  // caller's comparisons fail as well.
  store::User read(const std::string& id) {
    store::User out;
    auto st = tmp_.db().withConnection(util::Context::background(), [&](store::Connection& conn) -> util::Status {
      auto rows = store::select(conn, store::tables::user, "\"id\" = ?", {id});
      if (!rows) return util::fail(rows.error());
      if (rows->size() != 1) return util::fail("missing row");
      out = rows->front();
      return util::ok();
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  tunnel::test_support::TempDatabase tmp_;
};

TEST_F(UserUpdateInfo, ChangesOnlyTheGivenFieldsOfTheCallersRow) {
  struct Case {
    UserUpdateInfoInput in;
    std::string password, nickname;
  };
  // The cases run in order on one row and an empty field keeps the stored value. The third changes
  // nothing and so still expects the digest of the second and the nickname of the first.
  const Case cases[] = {
      {{"100.100.1.1/32", "", "Alice A."}, "digest-alice", "Alice A."},
      {{"100.100.1.1/32", "new-digest", ""}, "new-digest", "Alice A."},
      {{"100.100.1.1/32", "", ""}, "new-digest", "Alice A."},
      {{"100.100.1.1/32", "d2", "Al"}, "d2", "Al"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(UserUpdateInfoExec(tmp_.db(), util::Context::background(), c.in));
    auto row = read("u1");
    EXPECT_EQ(row.Password, c.password) << c.in.Password << "/" << c.in.Nickname;
    EXPECT_EQ(row.NickName, c.nickname) << c.in.Password << "/" << c.in.Nickname;
  }
  auto other = read("u2");
  EXPECT_EQ(other.Password, "digest-bob");
  EXPECT_EQ(other.NickName, "nick-bob");
}

// An address without a user is a success that updates no row, so the result alone does not tell a
// caller whether anything changed.
TEST_F(UserUpdateInfo, AnAddressOfNoUserChangesNothing) {
  ASSERT_TRUE(UserUpdateInfoExec(tmp_.db(), util::Context::background(), {"100.100.9.9/32", "x", "y"}));
  EXPECT_EQ(read("u1").NickName, "nick-alice");
  EXPECT_EQ(read("u2").NickName, "nick-bob");
}

TEST(UserUpdateInfoInput, LogsOnlyTheFieldsThatAreSet) {
  EXPECT_EQ(codec::toJsonText(UserUpdateInfoInput{"100.100.1.1/32", "", "n"}),
            R"({"tunnelAddr":"100.100.1.1/32","nickname":"n"})");
  // The log text must drop the empty password just as the JSON does. A failed conversion shows up
  // as "error" in the comparison.
  EXPECT_EQ(cluster::detail::argumentText(UserUpdateInfoInput{"100.100.1.1/32", "", "n"}).value_or("error"),
            R"({"tunnelAddr":"100.100.1.1/32","nickname":"n"})");
}

}  // namespace
}  // namespace veyra::ops
