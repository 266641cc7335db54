// The token bucket that throttles the periodic jobs' error lines, so a
// failing job every 3 seconds cannot flood the log.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/token_bucket.hpp"

namespace veyra::daemon {

// 0.1 tokens per second, i.e. one every 10 seconds, at most 5 stored: a
// burst of errors shows in full, a lasting failure costs a line per 10 s.
inline constexpr std::chrono::seconds kJobErrorTokenEvery{10};
inline constexpr std::int64_t kJobErrorBurst = 5;

// The shared bucket with the job-error rate as its default.
class TokenBucket : public util::TokenBucket {
 public:
  explicit TokenBucket(std::chrono::nanoseconds every = kJobErrorTokenEvery, std::int64_t burst = kJobErrorBurst,
                       Now now = std::chrono::steady_clock::now)
      : util::TokenBucket(every, burst, std::move(now)) {}
};

}  // namespace veyra::daemon
