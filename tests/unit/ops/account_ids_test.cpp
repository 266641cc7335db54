// Account ids chosen by two servers at once never collide, one server never
// repeats itself, and the ids stay exact in the console's numbers.
#include "ops/account_ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace veyra::ops {
namespace {

using std::chrono::milliseconds;

TEST(AccountIds, TwoServersInTheSameMillisecondDiffer) {
  milliseconds now{1765843200123};
  auto clock = [&] { return now; };
  AccountIdSource s1([] { return std::int64_t{1}; }, clock), s2([] { return std::int64_t{2}; }, clock);
  std::set<std::int64_t> seen;
  for (int k = 0; k < 100; ++k) {
    EXPECT_TRUE(seen.insert(s1.next()).second);
    EXPECT_TRUE(seen.insert(s2.next()).second);
  }
}

TEST(AccountIds, OneServerNeverRepeatsEvenWhenItsClockStepsBack) {
  milliseconds now{1765843200123};
  AccountIdSource s([] { return std::int64_t{3}; }, [&] { return now; });
  auto a = s.next(), b = s.next();
  now -= milliseconds(5000);
  auto c = s.next();
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(a % 256, 3);
}

TEST(AccountIds, StayBelowTwoToThe53rdForCenturies) {
  // 2500-01-01 in milliseconds since 1970.
  AccountIdSource s([] { return std::int64_t{254}; }, [] { return milliseconds(16725225600000); });
  EXPECT_LT(s.next(), std::int64_t{1} << 53);
  AccountIdSource real([] { return std::int64_t{1}; });
  EXPECT_GT(real.next(), std::int64_t{1} << 40);  // far above the database's own row numbers
}

}  // namespace
}  // namespace veyra::ops
