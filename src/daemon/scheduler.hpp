// The periodic scheduler of the service: jobs on fixed intervals counted
// from the scheduler's start. Every run gets a thread of its own, so a run
// that outlasts its interval delays no other job; runs of different jobs
// may overlap, but a job whose run is still going when it is due again is
// skipped that time rather than started twice. A run that throws is
// reported and the schedule goes on. Stopping waits for the runs in
// progress, up to a bound.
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

// How long stop() waits for runs in progress. Every blocking call of the
// service jobs has its own deadline (5 s per device or RPC call, 15 s for
// a whole fan-out), so a run still going after 20 s is hung, and the
// teardown must not wait on it.
inline constexpr std::chrono::seconds kStopTimeout{20};

class PeriodicScheduler {
 public:
  // Told the job's name and the exception's text when a run throws.
  using FailureReport = std::function<void(const std::string& job, const std::string& what)>;

  explicit PeriodicScheduler(SchedulerClock& clock = steadyClock(),
                             std::chrono::milliseconds stopTimeout = kStopTimeout);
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

  // Where runs that throw are reported; none by default. Set it before
  // start().
  void onFailure(FailureReport report);

  // No run starts after this returns; waits until every run in progress
  // has finished, or for the stop time-out (real time) at most. True when
  // none was left running; a run left behind goes on on its own thread and
  // must only touch what outlives it. Safe to call more than once and
  // without start(). Must not be called from inside a job.
  bool stop();

  // Blocks until no run is in progress, for `limit` at most; true when
  // none is. Lets a caller that drives the clock by hand know that the
  // previous run has ended before it makes the next one due.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  struct State;
  struct Job;
  void loop(std::stop_token stop);
  void launch(const std::shared_ptr<Job>& job);

  SchedulerClock& clock_;
  std::chrono::milliseconds stopTimeout_;
  std::shared_ptr<State> state_;
};

}  // namespace veyra::daemon
