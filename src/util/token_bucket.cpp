/*
 * Limits rates by accumulated time: credit is held in nanoseconds, a token costs one refill
 * interval, and the capacity is that interval times the burst. Both allow methods read the clock
 * under their mutex and leave the arithmetic to TokenCredit, which does no locking itself.
 * TokenBuckets sometimes drops full credits, which loses nothing because a key seen again starts
 * full.
 */
#include "util/token_bucket.hpp"

#include <algorithm>

namespace veyra::util {
namespace {

// An interval of zero or less becomes 1 ns, so a token always costs something.
std::chrono::nanoseconds positive(std::chrono::nanoseconds every) { return std::max(every, std::chrono::nanoseconds(1)); }
std::chrono::nanoseconds capacityOf(std::chrono::nanoseconds every, std::int64_t burst) {
  return positive(every) * std::max<std::int64_t>(burst, 1);
}

// Keys held before the first sweep of full buckets; later sweeps wait for
// twice what the last one left, so sweeping costs O(1) per call on average.
constexpr std::size_t kFirstSweep = 256;

}  // namespace

bool TokenCredit::take(TimePoint now, std::chrono::nanoseconds every, std::chrono::nanoseconds capacity) {
  if (now > last) {
    auto elapsed = now - last;
    // Comparing with the missing credit keeps a long idle time from being added and overflowing.
    // With a capacity of 30 s and a credit of 5 s, 12 s idle gives 17 s, and 25 s or more gives 30
    // s.
    credit = elapsed >= capacity - credit ? capacity : credit + elapsed;
    last = now;
  }
  if (credit < every) return false;
  credit -= every;
  return true;
}

bool TokenCredit::fullAt(TimePoint now, std::chrono::nanoseconds capacity) const {
  return now > last ? now - last >= capacity - credit : credit >= capacity;
}

// credit_ reads capacity_ and calls now_, so it must stay declared after both.
TokenBucket::TokenBucket(std::chrono::nanoseconds every, std::int64_t burst, Now now)
    : every_(positive(every)), capacity_(capacityOf(every, burst)), now_(std::move(now)), credit_{capacity_, now_()} {}

bool TokenBucket::allow() {
  std::lock_guard lock(mu_);
  return credit_.take(now_(), every_, capacity_);
}

TokenBuckets::TokenBuckets(std::chrono::nanoseconds every, std::int64_t burst, Now now)
    : every_(positive(every)), capacity_(capacityOf(every, burst)), now_(std::move(now)), sweepAt_(kFirstSweep) {}

bool TokenBuckets::allow(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  if (buckets_.size() >= sweepAt_) {
    std::erase_if(buckets_, [&](const auto& entry) { return entry.second.fullAt(now, capacity_); });
    // With 300 keys left the next sweep waits for 600; with 100 left the floor of 256 applies.
    sweepAt_ = std::max(kFirstSweep, 2 * buckets_.size());
  }
  // try_emplace leaves an existing credit as it is; only a new key gets the full one.
  auto it = buckets_.try_emplace(key, TokenCredit{capacity_, now}).first;
  return it->second.take(now, every_, capacity_);
}

std::size_t TokenBuckets::keys() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace veyra::util
