// The periodic scheduler of the service: jobs on fixed intervals counted
// from the scheduler's start. Every run gets a thread of its own, so a run
// that outlasts its interval does not delay the next one; runs of one job
// and of different jobs may overlap. Stopping waits for the runs in
// progress.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "util/error.hpp"

namespace veyra::daemon {

using SchedulerTimePoint = std::chrono::steady_clock::time_point;

// The scheduler's time source. Tests substitute a clock they advance by
// hand; production uses the steady clock.
class SchedulerClock {
 public:
  virtual ~SchedulerClock() = default;
  virtual SchedulerTimePoint now() = 0;
  // Blocks until now() reaches `deadline` (true) or a stop is requested on
  // `stop` (false).
  virtual bool sleepUntil(SchedulerTimePoint deadline, std::stop_token stop) = 0;
};

// The steady clock, shared by every caller.
SchedulerClock& steadyClock();

// The interval of both service jobs.
inline constexpr std::chrono::seconds kJobInterval{3};

class PeriodicScheduler {
 public:
  explicit PeriodicScheduler(SchedulerClock& clock = steadyClock());
  ~PeriodicScheduler();  // stops
  PeriodicScheduler(const PeriodicScheduler&) = delete;
  PeriodicScheduler& operator=(const PeriodicScheduler&) = delete;

  // Registers `job` to run every `interval` once started: at start +
  // interval, start + 2 * interval, ... When the clock has passed several
  // of those times at once, the job runs once and the missed ones are
  // skipped. Fails with "invalid job interval" for a non-positive interval,
  // "scheduler already started" after start() and "scheduler stopped"
  // after stop(). Thread-safe.
  util::Status add(std::string name, std::chrono::nanoseconds interval, std::function<void()> job);

  // Starts counting intervals from now. A second call, or one after stop(),
  // does nothing.
  void start();

  // No run starts after this returns; waits until every run in progress
  // has finished. Safe to call more than once and without start(). Must not
  // be called from inside a job.
  void stop();

 private:
  struct State;
  void loop(std::stop_token stop);
  void launch(const std::function<void()>& job);

  SchedulerClock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace veyra::daemon
