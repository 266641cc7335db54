/*
 * Parses a JSON list of users and compares the whole printed table, then checks that an object in
 * place of a list is refused.
 */
#include "users_table.hpp"

#include <gtest/gtest.h>

namespace veyra::client {
namespace {

TEST(UsersTable, OneAlignedRowPerUserWithWideNamesCountedTwice) {
  // The three wide characters take 6 columns, so 4 spaces fill the 8-column heading and its gap of
  // 2. A null group list counts as 0.
  auto data = codec::Json::parse(R"([
    {"id":"a","groupIDs":null,"username":"superman","nickname":"管理员","tunnelAddress":"100.100.100.99/32",
     "isAdmin":true,"createAt":"2026-01-02 15:04:05"},
    {"id":"b","groupIDs":["g1","g2"],"username":"ann","nickname":"Ann","tunnelAddress":"100.100.2.1/32",
     "isAdmin":false,"createAt":"2026-01-03 09:00:00"}])");
  auto table = usersTable(data);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(*table,
            "USERNAME  NICKNAME  TUNNEL ADDRESS     ADMIN  GROUPS  CREATED\n"
            "superman  管理员    100.100.100.99/32  yes    0       2026-01-02 15:04:05\n"
            "ann       Ann       100.100.2.1/32     no     2       2026-01-03 09:00:00\n");
  EXPECT_FALSE(usersTable(codec::Json::object()));
}

}  // namespace
}  // namespace veyra::client
