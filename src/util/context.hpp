// A deadline and a cancellation flag handed to executors, handlers and
// database work. Copies share the cancellation state, so cancelling any copy
// stops every holder; a derived context with a shorter deadline does not
// affect its parent's deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace veyra::util {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline, never cancelled unless cancel() is called.
  static Context background();

  // Same cancellation as this one, deadline min(own, now + timeout).
  Context withTimeout(Clock::duration timeout) const;

  void cancel() const { state_->cancelled.store(true); }
  bool cancelled() const { return state_->cancelled.load(); }
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
  // True once the work should stop: cancelled or past the deadline.
  bool done() const { return cancelled() || expired(); }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::optional<Clock::time_point> deadline_;
};

}  // namespace veyra::util
