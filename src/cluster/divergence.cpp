/*
 * Compares chained digests at a number both logs have reached and keeps a map of the servers that
 * disagree. observe() first gathers verdicts without the lock, as digestAt may read the database,
 * then applies them to the map under it. list() copies the map under the same lock.
 */
#include "cluster/divergence.hpp"

#include <set>

#include "log/logger.hpp"

namespace veyra::cluster {

void DivergenceWatch::observe(std::int64_t localId, std::int64_t localNum, const std::string& localDigest,
                              const std::vector<ServerStatus>& others, const DigestAtFn& digestAt) {
  std::set<std::int64_t> online;
  std::map<std::int64_t, std::optional<Divergence>> verdicts;  // nullopt: agrees
  for (const auto& s : others) {
    if (s.ClusterId == localId) continue;
    online.insert(s.ClusterId);
    if (s.ConfigLogDigest.empty() || s.ConfigLogNum <= 0 || s.ConfigLogNum > localNum) continue;
    std::string mine = localDigest;
    // With this log at 10 and the other server at 8, the digest of local entry 8 is looked up; at
    // equal numbers the one passed in serves.
    if (s.ConfigLogNum != localNum) {
      auto at = digestAt(s.ConfigLogNum);
      if (!at) continue;
      mine = *at;
    }
    if (mine.empty()) continue;
    if (mine == s.ConfigLogDigest) {
      verdicts[s.ClusterId] = std::nullopt;
    } else {
      verdicts[s.ClusterId] = Divergence{s.ClusterId, s.ClusterIP, s.ConfigLogNum};
    }
  }

  std::lock_guard lock(mu_);
  for (auto it = diverged_.begin(); it != diverged_.end();) {
    it = online.count(it->first) ? std::next(it) : diverged_.erase(it);
  }
  for (const auto& [id, verdict] : verdicts) {
    auto known = diverged_.find(id);
    // Only a change is logged. A server noted at entry 12 that still differs at 15 keeps 12 as its
    // listed number.
    if (verdict && known == diverged_.end()) {
      // Digests are no secret: they show where to look, not what was done.
      logs::cluster().println("[err]配置日志分叉: 服务器", verdict->ClusterIP, "第", verdict->Number,
                              "条配置的摘要与本机不同");
      diverged_.emplace(id, *verdict);
    } else if (!verdict && known != diverged_.end()) {
      logs::cluster().println("配置日志恢复一致: 服务器", known->second.ClusterIP);
      diverged_.erase(known);
    }
  }
}

std::vector<Divergence> DivergenceWatch::list() const {
  std::lock_guard lock(mu_);
  std::vector<Divergence> out;
  for (const auto& [id, d] : diverged_) out.push_back(d);
  return out;
}

}  // namespace veyra::cluster
