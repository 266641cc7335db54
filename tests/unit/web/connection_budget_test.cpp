/*
 * Runs scripted sequences of acquire and release calls against a ConnectionBudget and checks each
 * answer and the number of slots left open. The steps of one case share a budget, so their order
 * matters: whether a call is refused depends on the slots taken and given back before it. Each
 * case starts with a fresh budget.
 */
#include "web/connection_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra::web {
namespace {

struct Step {
  enum { kAcquire, kRelease } op;
  std::string address;
  // Release steps leave this unread.
  bool granted = true;  // for acquire: the answer expected
};

struct BudgetCase {
  const char* name;
  std::size_t total, perAddress;
  std::vector<Step> steps;
  std::size_t openAfter;
};

TEST(ConnectionBudget, TotalAndPerAddressBounds) {
  using S = Step;
  // In the first case the third "a" exceeds 2 per address although the total of 4 has room; "b" is
  // then admitted, leaving 3 open.
  const BudgetCase cases[] = {
      {"per-address bound reached first", 4, 2,
       {{S::kAcquire, "a"}, {S::kAcquire, "a"}, {S::kAcquire, "a", false}, {S::kAcquire, "b"}},
       3},
      {"total bound reached across addresses", 3, 2,
       {{S::kAcquire, "a"}, {S::kAcquire, "b"}, {S::kAcquire, "c"}, {S::kAcquire, "d", false}},
       3},
      {"a released slot serves the same address again", 4, 1,
       {{S::kAcquire, "a"}, {S::kAcquire, "a", false}, {S::kRelease, "a"}, {S::kAcquire, "a"}},
       1},
      {"a released slot serves another address under the total", 2, 2,
       {{S::kAcquire, "a"}, {S::kAcquire, "a"}, {S::kAcquire, "b", false}, {S::kRelease, "a"}, {S::kAcquire, "b"}},
       2},
      {"a release without a slot changes nothing", 2, 1,
       {{S::kRelease, "a"}, {S::kAcquire, "a"}, {S::kAcquire, "b"}, {S::kAcquire, "c", false}},
       2},
      {"a zero bound refuses everyone", 4, 0, {{S::kAcquire, "a", false}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionBudget budget(c.total, c.perAddress);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      if (step.op == Step::kAcquire) {
        EXPECT_EQ(budget.acquire(step.address), step.granted) << "step " << i;
      } else {
        budget.release(step.address);
      }
    }
    EXPECT_EQ(budget.open(), c.openAfter);
  }
}

}  // namespace
}  // namespace veyra::web
