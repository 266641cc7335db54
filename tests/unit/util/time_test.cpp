/*
 * Checks that timestamps convert to and from local-time text in whole seconds, which texts are
 * refused, and how they order and add. Tests with fixed texts pin the time zone first, since the
 * same text names another instant elsewhere.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace veyra::util {
namespace {

// Pins the local time zone for the duration of a test.
class TimeZone {
 public:
  // The old value is copied before setenv can overwrite it, and tzset makes the C library take up
  // the new zone.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_.empty()) ::unsetenv("TZ"); else ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(Timestamp, LocalTextForm) {
  TimeZone tz("UTC-8");  // POSIX sign: eight hours east of UTC
  auto t = Timestamp::fromUnix(1767225600);  // 2026-01-01 00:00:00 UTC
  EXPECT_EQ(t.toText(), "2026-01-01 08:00:00");
  EXPECT_EQ(Timestamp::fromText("2026-01-01 08:00:00"), t);
}

TEST(Timestamp, RoundTripsThroughText) {
  auto now = Timestamp::now();
  // The text carries no fraction, so this equality needs now() to be in whole seconds.
  EXPECT_EQ(Timestamp::fromText(now.toText()), now);
}

TEST(Timestamp, AcceptedAndRefusedTexts) {
  TimeZone tz("UTC0");
  EXPECT_EQ(Timestamp::fromText("2026-01-01T00:00:00"), Timestamp::fromUnix(1767225600));
  EXPECT_EQ(Timestamp::fromText("2026-01-01 00:00:00.123456"), Timestamp::fromUnix(1767225600));
  EXPECT_FALSE(Timestamp::fromText(""));
  EXPECT_FALSE(Timestamp::fromText("2026-01-01"));
  // mktime alone would roll this over to 3 March; the parser must refuse it.
  EXPECT_FALSE(Timestamp::fromText("2026-02-31 00:00:00"));
  EXPECT_FALSE(Timestamp::fromText("2026-13-01 00:00:00"));
  EXPECT_FALSE(Timestamp::fromText("2026-01-01 00:00:00Z"));
  EXPECT_FALSE(Timestamp::fromText("2026-01-01 00:00:00."));
  EXPECT_FALSE(Timestamp::fromText("2026/01/01 00:00:00"));
}

TEST(Timestamp, OrdersAndAdds) {
  auto t = Timestamp::fromUnix(100);
  EXPECT_LT(t, t + std::chrono::seconds(1));
  EXPECT_EQ((t + std::chrono::seconds(5)).unixSeconds(), 105);
}

}  // namespace
}  // namespace veyra::util
