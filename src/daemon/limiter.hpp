// The token bucket that throttles the periodic jobs' error lines, so a
// failing job every 3 seconds cannot flood the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace veyra::daemon {

// 0.1 tokens per second, i.e. one every 10 seconds, at most 5 stored: a
// burst of errors shows in full, a lasting failure costs a line per 10 s.
inline constexpr std::chrono::seconds kJobErrorTokenEvery{10};
inline constexpr std::int64_t kJobErrorBurst = 5;

class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;

  // Full at construction. Credit is kept in whole nanoseconds, so a token
  // comes back exactly `every` after the last one was taken.
  TokenBucket(std::chrono::nanoseconds every = kJobErrorTokenEvery, std::int64_t burst = kJobErrorBurst,
              Now now = std::chrono::steady_clock::now);

  // Takes a token if one is there at this moment. Thread-safe.
  bool allow();

 private:
  const std::chrono::nanoseconds every_;
  const std::chrono::nanoseconds capacity_;
  const Now now_;
  std::mutex mu_;
  std::chrono::nanoseconds credit_;
  TimePoint last_;
};

}  // namespace veyra::daemon
