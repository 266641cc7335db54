#include "ops/account_ids.hpp"

#include <algorithm>
#include <utility>

namespace veyra::ops {
namespace {

// The low byte of an id: room for every cluster id of a /24.
constexpr std::int64_t kServerSlots = 256;

std::chrono::milliseconds systemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
}

}  // namespace

AccountIdSource::AccountIdSource(std::function<std::int64_t()> clusterId, Clock clock)
    : clusterId_(std::move(clusterId)), clock_(clock ? std::move(clock) : Clock(systemMillis)) {}

std::int64_t AccountIdSource::next() {
  std::int64_t slot = clusterId_() % kServerSlots;
  if (slot < 0) slot += kServerSlots;
  std::lock_guard lock(mu_);
  lastMillis_ = std::max(lastMillis_ + 1, static_cast<std::int64_t>(clock_().count()));
  return lastMillis_ * kServerSlots + slot;
}

}  // namespace veyra::ops
