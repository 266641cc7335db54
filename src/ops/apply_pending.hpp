// The apply-pending flag: set by replicated changes that alter who or what
// the access rules name (users, groups, assets, rules), cleared by a fully
// successful rule apply. The console shows it as "alert". One per server,
// in memory only: a restart forgets it.
#pragma once

#include <cstdint>
#include <mutex>

namespace veyra::ops {

class ApplyPending {
 public:
  void set() {
    std::lock_guard lock(mu_);
    pending_ = true;
    ++changes_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    pending_ = false;
  }
  bool pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

  // A mark taken before an apply reads the tables. Clearing with it keeps
  // the flag when a change landed in between: the apply may have compiled
  // the table as it was before that change.
  std::uint64_t mark() const {
    std::lock_guard lock(mu_);
    return changes_;
  }
  void clearUnlessChangedSince(std::uint64_t mark) {
    std::lock_guard lock(mu_);
    if (changes_ == mark) pending_ = false;
  }

 private:
  mutable std::mutex mu_;
  bool pending_ = false;
  std::uint64_t changes_ = 0;
};

}  // namespace veyra::ops
