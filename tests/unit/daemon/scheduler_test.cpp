#include "daemon/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
  // A run still going when the next is due would be skipped, so each run
  // has ended before the clock moves on.
  ASSERT_TRUE(scheduler.waitIdle(30s));
  clock.advance(3s);  // 6 s
  ASSERT_TRUE(runs.waitEntered(2));
  clock.waitForSleeps(3);
  ASSERT_TRUE(scheduler.waitIdle(30s));
  clock.advance(7s);  // 13 s: 9 s and 12 s have passed, one run for both
  ASSERT_TRUE(runs.waitEntered(3));
  clock.waitForSleeps(4);
  ASSERT_TRUE(scheduler.waitIdle(30s));
  clock.advance(1999ms);  // 14.999 s: the next time is 15 s, not 16 s
  clock.advance(1ms);
  ASSERT_TRUE(runs.waitEntered(4));
  clock.waitForSleeps(5);

  scheduler.stop();
  EXPECT_EQ(runs.finished(), 4);
}

TEST(PeriodicScheduler, AJobStillRunningIsSkippedWhileOthersGoOn) {
  ManualClock clock;
  PeriodicScheduler scheduler(clock);
  Runs slow(/*gated=*/true), quick;
  ASSERT_TRUE(scheduler.add("slow", 3s, slow.job()));
  ASSERT_TRUE(scheduler.add("quick", 3s, quick.job()));
  scheduler.start();
  clock.waitForSleeps(1);

  clock.advance(3s);
  ASSERT_TRUE(slow.waitEntered(1));
  ASSERT_TRUE(quick.waitEntered(1));
  std::uint64_t sleeps = 2;
  // The quick job goes on beside the blocked one. A quick run that has not
  // left its thread yet when it is due again is skipped that time, so the
  // clock moves until three more runs have started.
  for (int i = 0; i < 1000 && quick.entered() < 4; ++i) {
    clock.waitForSleeps(sleeps++);
    std::this_thread::sleep_for(1ms);
    clock.advance(3s);
  }
  ASSERT_TRUE(quick.waitEntered(4));
  clock.waitForSleeps(sleeps++);  // the loop has dealt with the last time
  // The first run of the slow job is still blocked: no second one beside it.
  EXPECT_EQ(slow.entered(), 1);

  // Once it ends, the job runs again at its next time.
  slow.open();
  for (int i = 0; i < 1000 && slow.entered() < 2; ++i) {
    std::this_thread::sleep_for(1ms);  // lets the ended run leave its thread
    clock.advance(3s);
    clock.waitForSleeps(sleeps++);
  }
  // Open now, so a further time may already have run it again.
  EXPECT_GE(slow.entered(), 2);
  scheduler.stop();
}

TEST(PeriodicScheduler, ARunThatThrowsIsReportedAndTheJobRunsAgain) {
  ManualClock clock;
  PeriodicScheduler scheduler(clock);
  std::mutex mu;
  std::condition_variable changed;
  int runs = 0;
  std::vector<std::string> reports;
  ASSERT_TRUE(scheduler.add("thrower", 3s, [&] {
    {
      std::lock_guard lock(mu);
      ++runs;
    }
    throw std::runtime_error("bad \xff input");
  }));
  scheduler.onFailure([&](const std::string& job, const std::string& what) {
    std::lock_guard lock(mu);
    reports.push_back(job + ": " + what);
    changed.notify_all();
  });
  scheduler.start();
  clock.waitForSleeps(1);
  clock.advance(3s);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return reports.size() == 1; }));
  }
  for (std::uint64_t sleeps = 2; sleeps < 1000; ++sleeps) {
    clock.waitForSleeps(sleeps);
    std::unique_lock lock(mu);
    if (reports.size() >= 2) break;
    lock.unlock();
    std::this_thread::sleep_for(1ms);
    clock.advance(3s);
  }
  EXPECT_TRUE(scheduler.stop());
  std::lock_guard lock(mu);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0], "thrower: bad \xff input");
  EXPECT_EQ(runs, static_cast<int>(reports.size()));
}

TEST(PeriodicScheduler, StopGivesUpOnAHungRunAfterItsTimeOut) {
  ManualClock clock;
  // Shared with the run, which outlives the scheduler and this test's scope.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto hung = [entered, gate = release->get_future().share(), finished] {
    entered->set_value();
    gate.wait();
    finished->set_value();
  };
  auto ended = finished->get_future();
  {
    PeriodicScheduler scheduler(clock, /*stopTimeout=*/50ms);
    ASSERT_TRUE(scheduler.add("hung", 3s, hung));
    scheduler.start();
    clock.waitForSleeps(1);
    clock.advance(3s);
    ASSERT_EQ(entered->get_future().wait_for(30s), std::future_status::ready);

    auto stopped = std::async(std::launch::async, [&] { return scheduler.stop(); });
    // Guards against a hang, not a timing check.
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());  // a run was left behind
  }
  // The run left behind ends later, without the scheduler.
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  release->set_value();
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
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
