#include "util/token_bucket.hpp"

#include <algorithm>

namespace veyra::util {

TokenBucket::TokenBucket(std::chrono::nanoseconds every, std::int64_t burst, Now now)
    : every_(std::max(every, std::chrono::nanoseconds(1))),
      capacity_(every_ * std::max<std::int64_t>(burst, 1)),
      now_(std::move(now)),
      credit_(capacity_),
      last_(now_()) {}

bool TokenBucket::allow() {
  std::lock_guard lock(mu_);
  auto now = now_();
  // A clock that steps back adds nothing rather than taking credit away.
  if (now > last_) {
    auto elapsed = now - last_;
    credit_ = elapsed >= capacity_ - credit_ ? capacity_ : credit_ + elapsed;
    last_ = now;
  }
  if (credit_ < every_) return false;
  credit_ -= every_;
  return true;
}

}  // namespace veyra::util
