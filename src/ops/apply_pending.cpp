/*
 * Gives the process its one apply-pending flag, built on first use.
 */
#include "ops/apply_pending.hpp"

namespace veyra::ops {

ApplyPending& processApplyPending() {
  static ApplyPending flag;
  return flag;
}

}  // namespace veyra::ops
