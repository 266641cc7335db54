// A scheduler clock that moves only when the test advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "daemon/scheduler.hpp"

namespace veyra::daemon::testing {

class ManualClock final : public SchedulerClock {
 public:
  SchedulerTimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool sleepUntil(SchedulerTimePoint deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++sleeps_;
    changed_.notify_all();
    bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    if (!reached) ++interrupted_;
    changed_.notify_all();
    return reached;
  }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
    changed_.notify_all();
  }

  // How often a sleeper has gone to sleep so far.
  std::uint64_t sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Waits until the count of sleeps reaches `count`: the sleeper has dealt
  // with everything up to the current time and waits again.
  void waitForSleeps(std::uint64_t count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return sleeps_ >= count; });
  }
  // Waits until a sleeper has been woken by a stop request.
  void waitForInterrupt() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return interrupted_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  SchedulerTimePoint now_{};  // the epoch: deadlines stay far from overflow
  std::uint64_t sleeps_ = 0;
  std::uint64_t interrupted_ = 0;
};

}  // namespace veyra::daemon::testing
