// The watch over the tunnel process ("veyra ts"). When it ends for any
// reason other than the daemon's own stop, the supervisor brings the tunnel
// up again through the start path, after a back-off that grows while
// restarts keep failing: 0.5 s, doubling to 30 s, back to 0.5 s once a
// tunnel has run for a minute. It never gives up for good: a server without
// its tunnel serves nobody, so it keeps trying every 30 s. Each restart is
// logged once when it is decided (why, which attempt, the wait) and once
// with its outcome.
//
// Time and the process come in through seams (SchedulerClock, the Deps
// functions), so the back-off is tested at exact boundaries without
// sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "daemon/scheduler.hpp"
#include "util/error.hpp"

namespace veyra::daemon {

// The waits between restarts. Not thread-safe; the supervisor's loop owns it.
class RestartBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstDelay{500};
  static constexpr std::chrono::milliseconds kMaxDelay{30000};
  // A tunnel that ran this long was healthy: its end starts a new series.
  static constexpr std::chrono::seconds kHealthyReset{60};

  // `cap` bounds the delay; it is clamped to [kFirstDelay, kMaxDelay].
  explicit RestartBackoff(std::chrono::milliseconds cap = kMaxDelay);

  // A tunnel came up (at start or by a restart) at `now`.
  void started(SchedulerTimePoint now);
  // The tunnel process ended at `now`: the wait before restarting it.
  std::chrono::milliseconds exited(SchedulerTimePoint now);
  // A restart attempt failed: the wait before the next one.
  std::chrono::milliseconds failed();
  // The number of the restart the last delay was for (1 for the first of a
  // series).
  int attempt() const { return failures_; }

 private:
  std::chrono::milliseconds next();

  std::chrono::milliseconds cap_;
  int failures_ = 0;
  std::optional<SchedulerTimePoint> startedAt_;
};

class TunnelSupervisor {
 public:
  struct Deps {
    // Waits up to `limit` for the tunnel process to end: why it ended
    // ("killed by signal 9"), or nothing while it runs or when there is no
    // process to watch (a kernel interface).
    std::function<std::optional<std::string>(std::chrono::milliseconds limit)> waitExit;
    // Brings the tunnel up again the way the service start does, with the
    // peers it had.
    std::function<util::Status()> restart;
    // One "[管理]" line.
    std::function<void(const std::string&)> log;
    // Told true when a restart is decided and false once the tunnel is back.
    std::function<void(bool restarting)> restarting;
    SchedulerClock* clock = nullptr;  // the steady clock when null
    std::chrono::milliseconds cap = RestartBackoff::kMaxDelay;
  };

  // How long one wait for the process's end lasts before the loop looks at
  // its stop request again.
  static constexpr std::chrono::milliseconds kWatchStep{200};

  explicit TunnelSupervisor(Deps deps);
  ~TunnelSupervisor();  // stop()
  TunnelSupervisor(const TunnelSupervisor&) = delete;
  TunnelSupervisor& operator=(const TunnelSupervisor&) = delete;

  // Watches on a thread of its own; the tunnel must be up already.
  void start();
  // Once this returns, no restart begins: a back-off in progress is cut
  // short, a restart in progress is waited for. Call before the daemon ends
  // the tunnel itself, so that end is not mistaken for a crash.
  void stop();

  // The watch loop in the calling thread, until `stop` is requested.
  void run(std::stop_token stop);

 private:
  void report(bool restarting);
  util::Status restartGuarded();

  Deps d_;
  std::jthread thread_;
};

}  // namespace veyra::daemon
