/*
 * Counts open connections under one mutex so that open_ stays the sum of the counts in byAddress_;
 * each successful acquire needs one release with the same address.
 */
#include "web/connection_budget.hpp"

namespace veyra::web {

bool ConnectionBudget::acquire(const std::string& address) {
  std::lock_guard lock(mu_);
  if (open_ >= total_) return false;
  auto& count = byAddress_[address];
  if (count >= perAddress_) {
    if (count == 0) byAddress_.erase(address);  // a zero bound: leave no entry behind
    return false;
  }
  ++count;
  ++open_;
  return true;
}

void ConnectionBudget::release(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(address);
  // An address without a slot is ignored, which keeps both unsigned counts from wrapping below
  // zero.
  if (it == byAddress_.end()) return;
  --open_;
  if (--it->second == 0) byAddress_.erase(it);
}

std::size_t ConnectionBudget::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace veyra::web
