#include "cluster/membership.hpp"

namespace veyra::cluster {

OnlineCache::Put OnlineCache::put(const ServerStatus& status) {
  std::lock_guard lock(mu_);
  auto now = now_();
  auto it = entries_.find(status.ClusterId);
  if (it != entries_.end() && it->second.expires > now) {
    if (it->second.status.Uuid != status.Uuid) return Put::UuidMismatch;
    it->second = Entry{status, now + kOnlineWindow};
    return Put::Refreshed;
  }
  entries_[status.ClusterId] = Entry{status, now + kOnlineWindow};
  return Put::Added;
}

std::vector<ServerStatus> OnlineCache::list(std::optional<std::int64_t> excludeId) const {
  std::lock_guard lock(mu_);
  auto now = now_();
  std::vector<ServerStatus> out;
  for (const auto& [id, e] : entries_) {
    if (e.expires <= now) continue;
    if (excludeId && id == *excludeId) continue;
    out.push_back(e.status);
  }
  return out;
}

void WaitingList::add(const std::string& publicKey) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // Every key gets the same window, so the queue is in expiry order and the
  // sweep stops at the first live entry: a login burst costs O(1) per key
  // instead of a walk over every key handed out in the last 15 s.
  while (!order_.empty() && order_.front().first <= now) {
    auto it = keys_.find(order_.front().second);
    // A key added again since has a later expiry and stays.
    if (it != keys_.end() && it->second == order_.front().first) keys_.erase(it);
    order_.pop_front();
  }
  const auto expires = now + kWaitingWindow;
  keys_[publicKey] = expires;
  order_.emplace_back(expires, publicKey);
}

bool WaitingList::contains(const std::string& publicKey) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(publicKey);
  return it != keys_.end() && it->second > now_();
}

}  // namespace veyra::cluster
