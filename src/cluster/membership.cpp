#include "cluster/membership.hpp"

#include "cluster/heartbeat_wire.hpp"

namespace veyra::cluster {

OnlineCache::Put OnlineCache::put(const ServerStatus& status) {
  std::lock_guard lock(mu_);
  auto now = now_();
  auto it = entries_.find(status.ClusterId);
  const bool live = it != entries_.end() && it->second.expires > now;
  if (live && it->second.status.Uuid != status.Uuid) return Put::UuidMismatch;
  Entry next{status, {}, status.OnlinePeerDigest, now + kOnlineWindow};
  next.peers = std::move(next.status.OnlinePeers);
  next.status.OnlinePeers.clear();
  if (peersOutOfLine(status)) {
    // Until the fetch lands, the list last held stands: peers do not
    // vanish from reconciliation for the length of one RPC.
    next.peers.clear();
    next.heldDigest.clear();
    if (live) {
      next.peers = std::move(it->second.peers);
      next.heldDigest = std::move(it->second.heldDigest);
    }
  }
  entries_[status.ClusterId] = std::move(next);
  return live ? Put::Refreshed : Put::Added;
}

std::optional<std::string> OnlineCache::stalePeers(std::int64_t clusterId) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(clusterId);
  if (it == entries_.end() || it->second.expires <= now_()) return std::nullopt;
  if (it->second.heldDigest == it->second.status.OnlinePeerDigest) return std::nullopt;
  return it->second.status.OnlinePeerDigest;
}

bool OnlineCache::putPeers(std::int64_t clusterId, const std::string& uuid, OnlinePeerList list) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(clusterId);
  if (it == entries_.end() || it->second.expires <= now_() || it->second.status.Uuid != uuid) return false;
  it->second.peers = std::move(list.Peers);
  it->second.heldDigest = std::move(list.Digest);
  return true;
}

std::vector<ServerStatus> OnlineCache::list(std::optional<std::int64_t> excludeId, bool withPeers) const {
  std::lock_guard lock(mu_);
  auto now = now_();
  std::vector<ServerStatus> out;
  for (const auto& [id, e] : entries_) {
    if (e.expires <= now) continue;
    if (excludeId && id == *excludeId) continue;
    out.push_back(e.status);
    if (withPeers) out.back().OnlinePeers = e.peers;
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
