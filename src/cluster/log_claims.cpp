/*
 * Keeps a retry time per doubted cluster id: the entry's presence is the doubt, its time only
 * delays the next request.
 */
#include "cluster/log_claims.hpp"

namespace veyra::cluster {

void UndeliveredClaims::undelivered(std::int64_t clusterId) {
  std::lock_guard lock(mu_);
  retryAt_[clusterId] = now_() + kUndeliveredRetryAfter;
}

void UndeliveredClaims::delivered(std::int64_t clusterId) {
  std::lock_guard lock(mu_);
  retryAt_.erase(clusterId);
}

bool UndeliveredClaims::doubted(std::int64_t clusterId) const {
  std::lock_guard lock(mu_);
  return retryAt_.contains(clusterId);
}

bool UndeliveredClaims::heldBack(std::int64_t clusterId) const {
  std::lock_guard lock(mu_);
  auto it = retryAt_.find(clusterId);
  // Past its time an id may be asked again, yet stays doubted until delivered erases it.
  return it != retryAt_.end() && now_() < it->second;
}

}  // namespace veyra::cluster
