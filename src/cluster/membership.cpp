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
  auto now = now_();
  std::erase_if(keys_, [&](const auto& kv) { return kv.second <= now; });
  keys_[publicKey] = now + kWaitingWindow;
}

bool WaitingList::contains(const std::string& publicKey) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(publicKey);
  return it != keys_.end() && it->second > now_();
}

}  // namespace veyra::cluster
