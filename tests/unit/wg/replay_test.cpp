/*
 * Drives ReplayWindow::accept, which says for each packet counter whether it is new and recent
 * enough. A table covers the edges of the window with a fresh window per case, and a longer
 * reordered stream checks that no counter is lost or taken twice.
 */
#include "wg/replay.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace veyra::wg {
namespace {

struct Step {
  std::uint64_t counter;
  bool accepted;
};

struct ReplayCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReplayWindow, Edges) {
  const std::uint64_t W = kReplayWindow;
  // The window spans W counters ending at the highest one accepted. After W + 5 the oldest still
  // taken is 6, while 5 is refused although it was never seen.
  const ReplayCase cases[] = {
      {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}},
      {"duplicate", {{0, true}, {0, false}, {5, true}, {5, false}}},
      {"reorder within window", {{10, true}, {7, true}, {9, true}, {8, true}, {7, false}}},
      {"oldest still inside", {{W, true}, {1, true}, {0, false}}},
      {"just too old", {{W + 5, true}, {5, false}, {6, true}}},
      {"big jump", {{3, true}, {3 + 3 * W, true}, {3 + 2 * W, false}, {3 + 2 * W + 1, true},
                    {3 + 3 * W - 1, true}, {3 + 3 * W, false}}},
      // 2051 shares a bitmap bit with 3; the jump must have cleared it.
      {"jump clears stale bits", {{3, true}, {2051, true}, {2050, true}, {3, false}}},
      {"jump by one block boundary", {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}, {65, true}}},
      {"counter limit", {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {~0ull, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    for (const auto& s : c.steps) EXPECT_EQ(w.accept(s.counter), s.accepted) << "counter " << s.counter;
  }
}

// Every counter of a long shuffled-in-blocks stream is accepted once and
// only once.
TEST(ReplayWindow, AcceptsEachCounterOnceUnderReordering) {
  ReplayWindow w;
  for (std::uint64_t base = 0; base < 20000; base += 100)
    for (std::uint64_t i = 0; i < 100; ++i) {
      // 37 and 100 share no factor, so each block visits all its 100 counters once, in the order
      // 0, 37, 74, 11 and so on.
      std::uint64_t c = base + (i * 37) % 100;
      ASSERT_TRUE(w.accept(c)) << c;
      ASSERT_FALSE(w.accept(c)) << c;
    }
}

}  // namespace
}  // namespace veyra::wg
