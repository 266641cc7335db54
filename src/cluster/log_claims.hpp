// Servers whose announced configuration-log number proved undeliverable:
// the catch-up asked them for the rows after its own counter and the call
// failed or brought no row numbered counter + 1. Such an announcement no
// longer makes this server inactive (a server that claims rows it cannot
// hand out, or a forged number, would otherwise stop every replicated
// call in the cluster); the catch-up tries the server again, without going
// inactive first, once kUndeliveredRetryAfter has passed, and a delivery
// clears the doubt.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "cluster/membership.hpp"

namespace veyra::cluster {

// Five catch-up passes: a server that is really ahead and had a passing
// fault is asked again soon, a bogus one costs one failed download (a
// 1-second connect at most) per period.
inline constexpr auto kUndeliveredRetryAfter = std::chrono::seconds(15);

// Thread-safe.
class UndeliveredClaims {
 public:
  explicit UndeliveredClaims(NowFn now = SteadyClock::now) : now_(std::move(now)) {}

  // The download from `clusterId` failed or lacked the next row.
  void undelivered(std::int64_t clusterId);
  // The download from `clusterId` brought the next row.
  void delivered(std::int64_t clusterId);
  // Its announcements do not make this server inactive.
  bool doubted(std::int64_t clusterId) const;
  // Not to be asked again yet.
  bool heldBack(std::int64_t clusterId) const;

 private:
  NowFn now_;
  mutable std::mutex mu_;
  std::map<std::int64_t, SteadyClock::time_point> retryAt_;
};

}  // namespace veyra::cluster
