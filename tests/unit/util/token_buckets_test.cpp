// Per-key token buckets on a simulated clock: each key's own burst and
// refill at the exact boundary, keys independent, full buckets forgotten.
#include "util/token_bucket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace veyra::util {
namespace {

using namespace std::chrono_literals;

class SimulatedTime {
 public:
  TokenBuckets::Now now() {
    return [this] { return TokenBuckets::TimePoint(elapsed_); };
  }
  void advance(std::chrono::nanoseconds by) { elapsed_ += by; }

 private:
  std::chrono::nanoseconds elapsed_{0};
};

int takeAll(TokenBuckets& buckets, const std::string& key) {
  int n = 0;
  while (buckets.allow(key)) ++n;
  return n;
}

TEST(TokenBuckets, EachKeyHasItsOwnBurstAndRefill) {
  SimulatedTime time;
  TokenBuckets buckets(2s, 3, time.now());
  EXPECT_EQ(takeAll(buckets, "greedy"), 3);
  // Another key is untouched by the first one's empty bucket.
  EXPECT_EQ(takeAll(buckets, "other"), 3);

  time.advance(1999ms);
  EXPECT_FALSE(buckets.allow("greedy"));
  time.advance(1ms);
  EXPECT_TRUE(buckets.allow("greedy"));
  EXPECT_FALSE(buckets.allow("greedy"));

  // A long pause refills to the burst, never beyond.
  time.advance(1h);
  EXPECT_EQ(takeAll(buckets, "greedy"), 3);
}

TEST(TokenBuckets, AClockThatStepsBackTakesNoCredit) {
  struct Stepping {
    std::chrono::nanoseconds at{10s};
  } clock;
  TokenBuckets buckets(1s, 2, [&clock] { return TokenBuckets::TimePoint(clock.at); });
  ASSERT_TRUE(buckets.allow("k"));
  clock.at = 5s;
  EXPECT_TRUE(buckets.allow("k"));
  EXPECT_FALSE(buckets.allow("k"));
  clock.at = 10s;
  EXPECT_FALSE(buckets.allow("k"));
  clock.at = 11s;
  EXPECT_TRUE(buckets.allow("k"));
}

TEST(TokenBuckets, FullBucketsAreForgottenWhileBusyOnesStay) {
  SimulatedTime time;
  TokenBuckets buckets(1s, 2, time.now());
  ASSERT_EQ(takeAll(buckets, "busy"), 2);
  for (int i = 0; i < 300; ++i) buckets.allow("idle-" + std::to_string(i));
  // Every idle key spent one of two tokens; one second later they are full
  // again and go at the next sweep, while "busy" (still short) stays.
  time.advance(1s);
  for (int i = 0; i < 300; ++i) buckets.allow("late-" + std::to_string(i));
  EXPECT_LT(buckets.keys(), 600u);
  time.advance(500ms);
  // The busy key did not get a fresh bucket from being forgotten.
  EXPECT_TRUE(buckets.allow("busy"));
  EXPECT_FALSE(buckets.allow("busy"));
}

}  // namespace
}  // namespace veyra::util
