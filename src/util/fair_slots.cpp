/*
 * Counts slots in total and per key under one mutex. A granted lease holds a pointer to the
 * FairSlots whose deleter calls release with the stored key instead of deleting, so ending the
 * lease returns the slot.
 */
#include "util/fair_slots.hpp"

namespace veyra::util {

FairSlots::Lease::~Lease() = default;

void FairSlots::Lease::Release::operator()(FairSlots* slots) const { slots->release(key); }

FairSlots::Lease FairSlots::acquire(const std::string& key) {
  Lease lease;
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  const std::size_t mine = it == byKey_.end() ? 0 : it->second;
  if (mine >= perKey_) {
    lease.refusal_ = Refusal::ShareUsed;
  } else if (inUse_ >= total_) {
    lease.refusal_ = Refusal::AllBusy;
  } else {
    ++inUse_;
    ++byKey_[key];
    // Both counts are raised before the lease takes ownership, matching the two that release
    // lowers.
    lease.owner_ = std::unique_ptr<FairSlots, Lease::Release>(this, Lease::Release{key});
  }
  return lease;
}

void FairSlots::release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  --inUse_;
  if (--it->second == 0) byKey_.erase(it);
}

std::size_t FairSlots::inUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

}  // namespace veyra::util
