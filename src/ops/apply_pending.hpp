// The apply-pending flag: set by replicated changes that alter who or what
// the access rules name (users, groups, assets, rules), cleared by a fully
// successful rule apply. The console shows it as "alert". One per server,
// in memory only: a restart forgets it.
#pragma once

#include <atomic>

namespace veyra::ops {

class ApplyPending {
 public:
  void set() { pending_.store(true, std::memory_order_relaxed); }
  void clear() { pending_.store(false, std::memory_order_relaxed); }
  bool pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> pending_{false};
};

// The process's flag, for the daemon's wiring; modules take an ApplyPending&
// so tests use their own.
ApplyPending& processApplyPending();

}  // namespace veyra::ops
