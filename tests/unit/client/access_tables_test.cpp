/*
 * Checks the text tables made from JSON replies about groups, accounts, saved logins and reach,
 * and the reading of a secret from a file. Each table function takes parsed JSON and returns
 * either aligned text or an error when the data has the wrong shape. Expected tables are written
 * out in full, so column widths, order and placeholders are all part of the check.
 */
#include "access_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace veyra::client {
namespace {

TEST(AccessTables, GroupsIndentByLevelAndAnUnlabelledRootShowsAsDash) {
  // Children are nested inside their parent and come out right after it, two more spaces per level
  // in the NAME column: none for p, two for A1, four for A11.
  auto data = codec::Json::parse(R"([
    {"id":"p","pid":"0","children":[{"id":"a1","pid":"p","label":"A1","children":[{"id":"a11","pid":"a1","label":"A11"}]}]},
    {"id":"b","pid":"0","label":"B"}])");
  auto table = groupsTable(data);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(*table,
            "ID   NAME\n"
            "p    -\n"
            "a1     A1\n"
            "a11      A11\n"
            "b    B\n");
  // An object where a list is expected is an error, not an empty table.
  EXPECT_FALSE(groupsTable(codec::Json::object()));
}

TEST(AccessTables, AccountsAndSafeNeverShowAPassword) {
  auto accounts = accountsTable(codec::Json::parse(
      R"([{"id":7,"username":"web","assetID":"x","assetName":"portal","assetAddress":"portal.lab","assetApp":"web","assetPort":443}])"));
  ASSERT_TRUE(accounts);
  EXPECT_EQ(*accounts,
            "ID  USERNAME  ASSET   ADDRESS     APP  PORT\n"
            "7   web       portal  portal.lab  web  443\n");
  // The input does carry a password, "leak"; the exact comparison below fails if it reaches any
  // column.
  auto safe = safeTable(codec::Json::parse(
      R"([{"id":3,"name":"mail","address":"http://mail.lab","accounts":[{"username":"me","password":"leak"},{"username":"you","password":""}]}])"));
  ASSERT_TRUE(safe);
  EXPECT_EQ(*safe,
            "ID  NAME  ADDRESS          ACCOUNTS\n"
            "3   mail  http://mail.lab  me, you\n");
  // A list whose element is not an object is refused too.
  EXPECT_FALSE(safeTable(codec::Json::parse("[1]")));
}

TEST(AccessTables, ReachTablesJoinAccountsAndRulesAndMarkEmptyCells) {
  // Lists are joined with a comma and a space, so ruleIds [3,12] becomes "3, 12". The empty
  // accounts list of a2 shows as a dash, as does the empty nickname in the second table.
  auto assets = userReachTable(codec::Json::parse(R"([
    {"id":"a1","name":"portal","address":"portal.lab","app":"web","port":443,
     "accounts":[{"id":7,"username":"root"},{"id":8,"username":"guest"}],"ruleIds":[3,12]},
    {"id":"a2","name":"db","address":"10.0.0.5","app":"tcp","port":5432,"accounts":[],"ruleIds":[4]}])"));
  ASSERT_TRUE(assets) << assets.error().message();
  EXPECT_EQ(*assets,
            "ID  NAME    ADDRESS     APP  PORT  ACCOUNTS     RULES\n"
            "a1  portal  portal.lab  web  443   root, guest  3, 12\n"
            "a2  db      10.0.0.5    tcp  5432  -            4\n");
  auto users = assetReachTable(codec::Json::parse(R"([
    {"id":"u1","username":"ann","nickname":"","tunnelAddress":"100.100.3.3/32",
     "accounts":[{"id":8,"username":"guest"}],"ruleIds":[41]}])"));
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_EQ(*users,
            "ID  USERNAME  NICKNAME  TUNNEL ADDRESS  ACCOUNTS  RULES\n"
            "u1  ann       -         100.100.3.3/32  guest     41\n");
  // Both functions have the same signature, so one loop can hold them as pointers and put the same
  // bad and empty inputs to each.
  for (auto* table : {userReachTable, assetReachTable}) {
    auto bad = table(codec::Json::object());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "reach: data is not a list");
    EXPECT_FALSE(table(codec::Json::parse("[1]")));
    auto empty = table(codec::Json::array());
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::count(empty->begin(), empty->end(), '\n'), 1);  // the heading alone
  }
}

TEST(AccessTables, ASecretComesFromTheFilesFirstLine) {
  std::string path = ::testing::TempDir() + "veyra-secret-test";
  // The line ends in CR LF, and neither character may stay in the secret. The temporary stream
  // closes here, so the file is complete before it is read.
  std::ofstream(path) << "Pass-1\r\nsecond line\n";
  auto secret = readSecret(path, "", "password");
  // Removed before the first ASSERT, so a failure leaves no file behind.
  std::remove(path.c_str());
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, "Pass-1");
  auto missing = readSecret("/nonexistent/veyra-secret", "", "password");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot read /nonexistent/veyra-secret");
}

}  // namespace
}  // namespace veyra::client
