#include "daemon/scheduler.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace veyra::daemon {
namespace {

class SteadySchedulerClock final : public SchedulerClock {
 public:
  SchedulerTimePoint now() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(SchedulerTimePoint deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Only a stop request wakes this early; the predicate never turns true.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

SchedulerClock& steadyClock() {
  static SteadySchedulerClock clock;
  return clock;
}

struct PeriodicScheduler::Job {
  std::string name;
  std::chrono::nanoseconds interval;
  std::function<void()> run;
  SchedulerTimePoint next;
  bool running = false;  // guarded by State::mu
};

struct PeriodicScheduler::State {
  std::mutex mu;
  std::condition_variable idle;  // signalled when a run ends
  std::vector<std::shared_ptr<Job>> jobs;
  FailureReport report;
  bool started = false;
  bool stopped = false;
  int running = 0;
  std::jthread loop;
};

PeriodicScheduler::PeriodicScheduler(SchedulerClock& clock, std::chrono::milliseconds stopTimeout)
    : clock_(clock), stopTimeout_(stopTimeout), state_(std::make_shared<State>()) {}

PeriodicScheduler::~PeriodicScheduler() { stop(); }

util::Status PeriodicScheduler::add(std::string name, std::chrono::nanoseconds interval,
                                    std::function<void()> job) {
  if (interval <= std::chrono::nanoseconds::zero()) return util::fail("invalid job interval");
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return util::fail("scheduler stopped");
  if (state_->started) return util::fail("scheduler already started");
  state_->jobs.push_back(std::make_shared<Job>(Job{std::move(name), interval, std::move(job), {}}));
  return util::ok();
}

void PeriodicScheduler::onFailure(FailureReport report) {
  std::lock_guard lock(state_->mu);
  state_->report = std::move(report);
}

void PeriodicScheduler::start() {
  std::lock_guard lock(state_->mu);
  if (state_->started || state_->stopped) return;
  state_->started = true;
  auto origin = clock_.now();
  for (auto& job : state_->jobs) job->next = origin + job->interval;
  state_->loop = std::jthread([this](std::stop_token stop) { loop(stop); });
}

bool PeriodicScheduler::stop() {
  std::jthread loopThread;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    loopThread = std::move(state_->loop);
  }
  if (loopThread.joinable()) {
    loopThread.request_stop();
    loopThread.join();
  }
  return waitIdle(stopTimeout_);
}

bool PeriodicScheduler::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, limit, [&] { return state_->running == 0; });
}

void PeriodicScheduler::loop(std::stop_token stop) {
  for (;;) {
    SchedulerTimePoint wake = SchedulerTimePoint::max();
    {
      std::lock_guard lock(state_->mu);
      for (const auto& job : state_->jobs) wake = std::min(wake, job->next);
    }
    if (!clock_.sleepUntil(wake, stop)) return;

    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    auto now = clock_.now();
    for (auto& job : state_->jobs) {
      if (job->next > now) continue;
      // A run still going covers this time too: two runs of one job would
      // only contend for the same device, database rows and locks.
      if (!job->running) launch(job);
      // Counted from the start, so a late wake-up does not shift the
      // schedule; runs the clock has already passed are skipped.
      while (job->next <= now) job->next += job->interval;
    }
  }
}

// Called with state_->mu held.
void PeriodicScheduler::launch(const std::shared_ptr<Job>& job) {
  ++state_->running;
  job->running = true;
  try {
    std::thread([state = state_, job] {
      // The barrier of the run's thread: an escaping exception would end
      // the process.
      std::optional<std::string> failure;
      try {
        job->run();
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
      std::unique_lock lock(state->mu);
      auto report = state->report;
      if (failure && report) {
        lock.unlock();
        try {
          report(job->name, *failure);
        } catch (...) {
        }
        lock.lock();
      }
      job->running = false;
      --state->running;
      state->idle.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // Out of threads: this run is lost, the next one tries again.
    job->running = false;
    --state_->running;
  }
}

}  // namespace veyra::daemon
