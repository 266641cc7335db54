/*
 * Checks that isGeneratedId accepts ids made by util::newId and the fixed administrator id, which
 * has 32 decimal digits, and rejects strings of 31 or 33 digits or with a letter or punctuation
 * mark at the end.
 */
#include "store/group_path.hpp"

#include <gtest/gtest.h>

#include "util/ids.hpp"

namespace veyra::store {
namespace {

TEST(GroupPath, GeneratedIdsHaveOneLengthAndOneAlphabet) {
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(isGeneratedId(util::newId()));
  EXPECT_TRUE(isGeneratedId("01772724543978831448818781367981"));  // the first administrator
  for (const std::string bad : {"", "0", "abc", "0177272454397883144881878136798",
                                "017727245439788314488187813679811", "0177272454397883144881878136798A",
                                "0177272454397883144881878136798%", "0177272454397883144881878136798,"}) {
    EXPECT_FALSE(isGeneratedId(bad)) << bad;
  }
}

}  // namespace
}  // namespace veyra::store
