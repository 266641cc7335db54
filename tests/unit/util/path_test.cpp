/*
 * Checks that joinPath puts one slash between directory and name, and returns the other part
 * unchanged when one is empty.
 */
#include "util/path.hpp"

#include <gtest/gtest.h>

namespace veyra::util {
namespace {

TEST(JoinPath, Cases) {
  EXPECT_EQ(joinPath("", "veyra.db"), "veyra.db");
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("/etc/veyra/", "initial-admin-password"), "/etc/veyra/initial-admin-password");
  EXPECT_EQ(joinPath("/a", ""), "/a");
}

}  // namespace
}  // namespace veyra::util
