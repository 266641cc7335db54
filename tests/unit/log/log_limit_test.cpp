#include "log/log_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "log_test_fixture.hpp"

namespace veyra::logs {
namespace {

using namespace std::chrono_literals;

// The shared log file of LoggerTest, read back as messages, with a clock the
// test moves by hand.
class LineLimitTest : public LoggerTest {
 protected:
  util::TokenBucket::Now clock() {
    return [this] { return util::TokenBucket::TimePoint(now_.load()); };
  }
  // The message part of every line (after the category's time stamp).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.substr(l.find(' ', l.find(' ') + 1) + 1));
    return out;
  }

  std::atomic<std::chrono::nanoseconds> now_{0ns};
};

TEST_F(LineLimitTest, BurstThenOneLinePerPeriodWithTheSuppressedCount) {
  LineLimit limit(1s, 3, clock());
  for (int i = 0; i < 10; ++i) limit.printf(knock(), "refused {}", i);
  now_ = 999ms;
  limit.printf(knock(), "refused {}", 10);  // still inside the period
  now_ = 1000ms;
  limit.printf(knock(), "refused {}", 11);  // exactly one period later
  limit.printf(knock(), "refused {}", 12);
  now_ = 2000ms;
  limit.write(knock(), "refused 13");
  EXPECT_EQ(messages(), (std::vector<std::string>{"refused 0", "refused 1", "refused 2",
                                                  "refused 11 (suppressed 8 similar lines)",
                                                  "refused 13 (suppressed 1 similar lines)"}));
}

TEST_F(LineLimitTest, AdmitCountsWhatWasLeftOut) {
  struct Step {
    std::chrono::nanoseconds at;
    std::optional<std::uint64_t> expected;
  };
  LineLimit limit(100ms, 1, clock());
  const std::vector<Step> steps = {
      {0ms, 0}, {0ms, std::nullopt}, {99ms, std::nullopt}, {100ms, 2}, {150ms, std::nullopt},
      // A long quiet spell refills only up to the burst.
      {10s, 1}, {10s, std::nullopt}, {10s + 100ms, 1},
  };
  for (std::size_t k = 0; k < steps.size(); ++k) {
    now_ = steps[k].at;
    EXPECT_EQ(limit.admit(), steps[k].expected) << "step " << k;
  }
}

}  // namespace
}  // namespace veyra::logs
