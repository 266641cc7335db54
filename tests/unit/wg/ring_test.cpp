#include <gtest/gtest.h>

#include "wg/packet.hpp"

namespace veyra::wg {
namespace {

// The storage grows as items arrive, possibly while the items wrap around
// the end of it; order and the capacity bound hold throughout.
TEST(Ring, KeepsOrderAcrossGrowthAndRefusesBeyondItsCapacity) {
  Ring<int> ring(20);
  int next = 0, expected = 0;
  // Interleaved pushes and pops wrap the head around before each growth.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ring.push(next++));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ring.pop(), expected++);
  }
  while (ring.push(next)) ++next;
  EXPECT_EQ(ring.size(), 20u);
  EXPECT_FALSE(ring.push(-1));
  while (!ring.empty()) EXPECT_EQ(ring.pop(), expected++);
  EXPECT_EQ(expected, next);
  EXPECT_TRUE(ring.push(7));
  EXPECT_EQ(ring.front(), 7);
}

}  // namespace
}  // namespace veyra::wg
