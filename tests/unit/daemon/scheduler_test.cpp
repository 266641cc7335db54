#include "daemon/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "manual_clock.hpp"

namespace veyra::daemon {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// Counts runs; a gated job blocks each run until opened.
class Runs {
 public:
  explicit Runs(bool gated = false) : open_(!gated) {}

  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      ++finished_;
      changed_.notify_all();
    };
  }
  // Guards against a hang, not a timing check.
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  int finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_;
  int entered_ = 0;
  int finished_ = 0;
};

TEST(PeriodicScheduler, RunsAtIntervalsCountedFromStartAndSkipsPassedOnes) {
  ManualClock clock;
  PeriodicScheduler scheduler(clock);
  Runs runs;
  ASSERT_TRUE(scheduler.add("job", 3s, runs.job()));
  scheduler.start();
  clock.waitForSleeps(1);

  clock.advance(2999ms);  // nothing is due yet
  clock.advance(1ms);     // 3 s
  ASSERT_TRUE(runs.waitEntered(1));
  clock.waitForSleeps(2);
  clock.advance(3s);  // 6 s
  ASSERT_TRUE(runs.waitEntered(2));
  clock.waitForSleeps(3);
  clock.advance(7s);  // 13 s: 9 s and 12 s have passed, one run for both
  ASSERT_TRUE(runs.waitEntered(3));
  clock.waitForSleeps(4);
  clock.advance(1999ms);  // 14.999 s: the next time is 15 s, not 16 s
  clock.advance(1ms);
  ASSERT_TRUE(runs.waitEntered(4));
  clock.waitForSleeps(5);

  scheduler.stop();
  EXPECT_EQ(runs.finished(), 4);
}

TEST(PeriodicScheduler, RunsOfOneJobOverlapWhenARunOutlastsTheInterval) {
  ManualClock clock;
  PeriodicScheduler scheduler(clock);
  Runs slow(/*gated=*/true);
  ASSERT_TRUE(scheduler.add("slow", 3s, slow.job()));
  scheduler.start();
  clock.waitForSleeps(1);

  clock.advance(3s);
  ASSERT_TRUE(slow.waitEntered(1));
  clock.waitForSleeps(2);
  clock.advance(3s);
  // The first run is still blocked; the second starts beside it.
  ASSERT_TRUE(slow.waitEntered(2));
  EXPECT_EQ(slow.finished(), 0);

  slow.open();
  scheduler.stop();
  EXPECT_EQ(slow.finished(), 2);
}

TEST(PeriodicScheduler, StopWaitsForTheRunInProgressAndStartsNoMore) {
  ManualClock clock;
  PeriodicScheduler scheduler(clock);
  Runs slow(/*gated=*/true);
  ASSERT_TRUE(scheduler.add("slow", 3s, slow.job()));
  scheduler.start();
  clock.waitForSleeps(1);
  clock.advance(3s);
  ASSERT_TRUE(slow.waitEntered(1));

  auto stopped = std::async(std::launch::async, [&] {
    scheduler.stop();
    return slow.finished();  // what had finished when stop returned
  });
  clock.waitForInterrupt();  // stop has ended the schedule and now waits
  EXPECT_NE(stopped.wait_for(0s), std::future_status::ready);
  slow.open();
  EXPECT_EQ(stopped.get(), 1);

  clock.advance(30s);
  scheduler.stop();  // a second stop is harmless
  EXPECT_EQ(slow.entered(), 1);
}

TEST(PeriodicScheduler, AddRefusesBadIntervalsAndLateJobs) {
  ManualClock clock;
  PeriodicScheduler scheduler(clock);
  auto noop = [] {};

  auto zero = scheduler.add("zero", 0s, noop);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid job interval");

  scheduler.start();
  auto started = scheduler.add("late", 3s, noop);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "scheduler already started");

  scheduler.stop();
  auto stopped = scheduler.add("later", 3s, noop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "scheduler stopped");
}

}  // namespace
}  // namespace veyra::daemon
