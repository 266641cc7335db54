/*
 * Derives contexts from one another: a copy keeps the shared cancellation state, and its deadline
 * can only move earlier, never later.
 */
#include "util/context.hpp"

namespace veyra::util {

Context Context::background() { return Context(); }

Context Context::withTimeout(Clock::duration timeout) const {
  Context c = *this;
  auto candidate = Clock::now() + timeout;
  if (!c.deadline_ || candidate < *c.deadline_) c.deadline_ = candidate;
  return c;
}

}  // namespace veyra::util
