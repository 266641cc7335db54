// A token bucket with an injectable clock: `burst` tokens at most, one more
// every `every`. The periodic jobs' error lines and the rate-limited log
// lines of the listeners both draw from one of these.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace veyra::util {

class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;

  // Full at construction. Credit is kept in whole nanoseconds, so a token
  // comes back exactly `every` after the last one was taken.
  TokenBucket(std::chrono::nanoseconds every, std::int64_t burst, Now now = std::chrono::steady_clock::now);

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

}  // namespace veyra::util
