/*
 * Checks how many calls a TokenBucket grants while time stands still or moves by known steps: the
 * first burst, the exact moment a token returns, the cap after a long pause, and the total under
 * eight threads. The bucket reads time through a function taken from SimulatedTime. The refill
 * tests first empty it with takeAll, then move time and count again.
 */
#include "daemon/limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace veyra::daemon {
namespace {

using namespace std::chrono_literals;

class SimulatedTime {
 public:
  TokenBucket::Now now() {
    // The function holds a pointer to this object, so the SimulatedTime must outlive the bucket
    // that reads it.
    return [this] { return TokenBucket::TimePoint(elapsed_.load()); };
  }
  void advance(std::chrono::nanoseconds by) { elapsed_ = elapsed_.load() + by; }

 private:
  std::atomic<std::chrono::nanoseconds> elapsed_{std::chrono::nanoseconds(0)};
};

// Ends because time stands still meanwhile: no token comes back during the loop.
int takeAll(TokenBucket& bucket) {
  int n = 0;
  while (bucket.allow()) ++n;
  return n;
}

TEST(TokenBucket, StartsFullWithFiveTokens) {
  SimulatedTime time;
  TokenBucket bucket(kJobErrorTokenEvery, kJobErrorBurst, time.now());
  EXPECT_EQ(takeAll(bucket), 5);
}

TEST(TokenBucket, OneTokenComesBackExactlyEveryTenSeconds) {
  SimulatedTime time;
  TokenBucket bucket(kJobErrorTokenEvery, kJobErrorBurst, time.now());
  ASSERT_EQ(takeAll(bucket), 5);

  time.advance(9999ms);
  EXPECT_FALSE(bucket.allow());
  time.advance(1ms);  // 10 s
  EXPECT_TRUE(bucket.allow());
  EXPECT_FALSE(bucket.allow());

  // The refused call at 9.999 s did not reset the count towards the next.
  time.advance(9999ms);
  EXPECT_FALSE(bucket.allow());
  time.advance(1ms);
  EXPECT_TRUE(bucket.allow());
}

TEST(TokenBucket, AQuietSpellRefillsToFiveAtMost) {
  SimulatedTime time;
  TokenBucket bucket(kJobErrorTokenEvery, kJobErrorBurst, time.now());
  ASSERT_EQ(takeAll(bucket), 5);
  time.advance(1h);
  EXPECT_EQ(takeAll(bucket), 5);
  // 25 s at one token per 10 s makes two whole tokens.
  time.advance(25s);
  EXPECT_EQ(takeAll(bucket), 2);
}

TEST(TokenBucket, ConcurrentCallersShareTheFiveTokens) {
  SimulatedTime time;
  TokenBucket bucket(kJobErrorTokenEvery, kJobErrorBurst, time.now());
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (bucket.allow()) ++granted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 5);
}

}  // namespace
}  // namespace veyra::daemon
