// Token buckets with an injectable clock: `burst` tokens at most, one more
// every `every`. The periodic jobs' error lines and the rate-limited log
// lines of the listeners both draw from one TokenBucket; TokenBuckets keeps
// one bucket per key (a user's replicated writes).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace veyra::util {

// The credit of one bucket. Credit is kept in whole nanoseconds, so a token
// comes back exactly `every` after the last one was taken.
struct TokenCredit {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::chrono::nanoseconds credit;
  TimePoint last;

  // Adds what accrued since `last` (at most up to `capacity`) and takes one
  // token of `every` if there is one. A clock that steps back adds nothing
  // rather than taking credit away.
  bool take(TimePoint now, std::chrono::nanoseconds every, std::chrono::nanoseconds capacity);
  // Whether the credit would be full again at `now`.
  bool fullAt(TimePoint now, std::chrono::nanoseconds capacity) const;
};

class TokenBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;

  // Full at construction.
  TokenBucket(std::chrono::nanoseconds every, std::int64_t burst, Now now = std::chrono::steady_clock::now);

  // Takes a token if one is there at this moment. Thread-safe.
  bool allow();

 private:
  const std::chrono::nanoseconds every_;
  const std::chrono::nanoseconds capacity_;
  const Now now_;
  std::mutex mu_;
  TokenCredit credit_;
};

// One bucket per key, each full when its key is first seen. Buckets that
// have filled up again are forgotten once many keys are held, so the map
// stays as small as the set of keys active within one refill time.
class TokenBuckets {
 public:
  using TimePoint = TokenBucket::TimePoint;
  using Now = TokenBucket::Now;

  TokenBuckets(std::chrono::nanoseconds every, std::int64_t burst, Now now = std::chrono::steady_clock::now);

  // Takes a token from `key`'s bucket if one is there. Thread-safe.
  bool allow(const std::string& key);
  // Keys held now (for tests of the forgetting).
  std::size_t keys() const;

 private:
  const std::chrono::nanoseconds every_;
  const std::chrono::nanoseconds capacity_;
  const Now now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, TokenCredit> buckets_;
  std::size_t sweepAt_;
};

}  // namespace veyra::util
