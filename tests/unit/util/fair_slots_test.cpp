// The per-key share of a bounded number of slots: a key over its share is
// refused while others get theirs, the total stays the outer bound, and
// ending a lease gives its slot back.
#include "util/fair_slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace veyra::util {
namespace {

using Refusal = FairSlots::Refusal;

TEST(FairSlots, OneKeyLoopingLeavesTheOthersTheirShare) {
  FairSlots slots(12, 2);
  std::vector<FairSlots::Lease> greedy;
  int refused = 0;
  for (int i = 0; i < 16; ++i) {
    auto lease = slots.acquire("greedy");
    if (lease.held()) {
      greedy.push_back(std::move(lease));
    } else {
      EXPECT_EQ(lease.refusal(), Refusal::ShareUsed);
      ++refused;
    }
  }
  EXPECT_EQ(greedy.size(), 2u);
  EXPECT_EQ(refused, 14);
  auto mine = slots.acquire("ann");
  EXPECT_TRUE(mine.held());
  EXPECT_EQ(mine.refusal(), Refusal::None);
  EXPECT_EQ(slots.inUse(), 3u);
}

TEST(FairSlots, TheTotalStaysTheOuterBound) {
  FairSlots slots(3, 2);
  auto a1 = slots.acquire("a"), a2 = slots.acquire("a"), b1 = slots.acquire("b");
  ASSERT_TRUE(a1.held() && a2.held() && b1.held());
  struct Case {
    const char* key;
    Refusal refusal;
  };
  // "a" has used its share (told so even with the total used up); "b" and a
  // new key are within theirs, but no slot is left.
  for (const Case& c : {Case{"a", Refusal::ShareUsed}, Case{"b", Refusal::AllBusy}, Case{"c", Refusal::AllBusy}}) {
    SCOPED_TRACE(c.key);
    auto lease = slots.acquire(c.key);
    EXPECT_FALSE(lease.held());
    EXPECT_EQ(lease.refusal(), c.refusal);
  }
  EXPECT_EQ(slots.inUse(), 3u);
}

TEST(FairSlots, AnEndedLeaseGivesItsSlotBackOnce) {
  FairSlots slots(2, 1);
  {
    auto first = slots.acquire("a");
    ASSERT_TRUE(first.held());
    // A moved-from lease gives nothing back; the moved-to one does, once.
    FairSlots::Lease moved = std::move(first);
    EXPECT_FALSE(slots.acquire("a").held());
  }
  EXPECT_EQ(slots.inUse(), 0u);
  // A refused lease ending gives back nothing it did not take.
  auto a = slots.acquire("a");
  { auto refused = slots.acquire("a"); }
  auto b = slots.acquire("b");
  EXPECT_TRUE(b.held());
  EXPECT_EQ(slots.inUse(), 2u);
}

TEST(FairSlots, ConcurrentLoopsNeverExceedEitherBound) {
  FairSlots slots(4, 2);
  std::atomic<int> maxSeen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto lease = slots.acquire("k" + std::to_string(t % 3));
        int now = static_cast<int>(slots.inUse());
        int seen = maxSeen.load();
        while (now > seen && !maxSeen.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(maxSeen.load(), 4);
  EXPECT_EQ(slots.inUse(), 0u);
}

}  // namespace
}  // namespace veyra::util
