/*
 * Checks the memory of used nonces, alone and inside the knock server. The table refuses a nonce
 * it still holds, forgets it in a sweep once it is older than 600 seconds, and drops the oldest
 * when full. Time is passed in or read from a fake clock, so ages are exact.
 */
#include "firewall/nonce_table.hpp"

#include <gtest/gtest.h>

#include "firewall/knock_server.hpp"
#include "firewall/knock_test_support.hpp"
#include "support/recording_process_runner.hpp"

namespace veyra::firewall {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::KnockLog;
using testing::kCode;
using testing::message;
using testing::sealed;

const KnockClock::time_point t0{std::chrono::hours(1000)};

TEST(NonceTable, SecondSightingIsRefused) {
  NonceTable table;
  EXPECT_TRUE(table.insert("n1", t0));
  EXPECT_FALSE(table.insert("n1", t0 + 1s));
  EXPECT_TRUE(table.insert("n2", t0 + 1s));
  // The empty nonce is a nonce like any other, and bytes matter exactly.
  EXPECT_TRUE(table.insert("", t0));
  EXPECT_FALSE(table.insert("", t0));
  // The length is given because a view made from the bare literal would end at the zero byte and
  // equal "n1".
  EXPECT_TRUE(table.insert(std::string_view("n1\0", 3), t0));
  EXPECT_EQ(table.size(), 4u);
}

TEST(NonceTable, SweepForgetsOnlyWhatIsOlderThan600Seconds) {
  NonceTable table;
  ASSERT_TRUE(table.insert("old", t0));
  ASSERT_TRUE(table.insert("young", t0 + 100s));

  EXPECT_EQ(table.sweep(t0 + 600s), 0u);  // exactly 600 s old: kept
  EXPECT_FALSE(table.insert("old", t0 + 600s));

  // The refused insert just above did not renew the entry: "old" is still aged from t0, so one
  // more millisecond removes it. "young" is only about 500 seconds old and stays.
  EXPECT_EQ(table.sweep(t0 + 600s + 1ms), 1u);
  EXPECT_TRUE(table.insert("old", t0 + 601s));  // forgotten, so new again
  EXPECT_FALSE(table.insert("young", t0 + 601s));
  EXPECT_EQ(table.size(), 2u);
}

TEST(NonceTable, FullTableForgetsTheOldestFirstAndSaysSoOncePerSweep) {
  KnockLog log;
  ASSERT_TRUE(log.ok());
  NonceTable table(3);
  ASSERT_TRUE(table.insert("a", t0));
  ASSERT_TRUE(table.insert("b", t0 + 1s));
  ASSERT_TRUE(table.insert("c", t0 + 2s));
  ASSERT_TRUE(table.insert("d", t0 + 3s));  // "a" makes room
  EXPECT_EQ(table.size(), 3u);
  // Refused repeats displace nothing; otherwise the eviction count below would be higher than 3.
  EXPECT_FALSE(table.insert("b", t0 + 4s));
  EXPECT_FALSE(table.insert("c", t0 + 4s));
  EXPECT_FALSE(table.insert("d", t0 + 4s));
  EXPECT_TRUE(table.insert("a", t0 + 4s));  // "b" makes room
  EXPECT_TRUE(table.insert("b", t0 + 5s));  // "c" makes room
  EXPECT_EQ(table.evictions(), 3u);
  // Three evictions but one line, since no sweep came between them.
  const std::vector<std::string> line{"nonce table full at 3 entries, forgetting the oldest nonces"};
  EXPECT_EQ(log.messages(), line);

  table.sweep(t0 + 6s);  // nothing old enough, but a new interval begins
  EXPECT_TRUE(table.insert("e", t0 + 6s));
  EXPECT_TRUE(table.insert("f", t0 + 7s));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{line[0], line[0]}));
}

// The server's sweeper pass works on the injected clock: a replay inside
// the window is refused, and the same datagram is new again once swept.
TEST(KnockServerNonces, ReplayWindowFollowsTheClock) {
  KnockLog log;
  ASSERT_TRUE(log.ok());
  util::RecordingProcessRunner runner;
  FakeClock clock;
  KnockOptions o;
  o.runner = &runner;
  // The clock is read by reference at each call, so moving clock.now moves the server's time too.
  o.clock = [&] { return clock.now; };
  KnockServer server(kCode, o);
  // Sealed once and sent three times, so every copy carries the same nonce.
  const auto datagram = sealed(message(kCode, "tcp", 22, 1));
  const auto client = util::IpAddr::v4(10, 1, 2, 3);

  server.handleDatagram(datagram, client);
  clock.now += 599s;
  server.sweepNonces();
  server.handleDatagram(datagram, client);
  EXPECT_EQ(server.stats().replays, 1u);

  // Now 601 seconds after the first knock, just past the limit.
  clock.now += 2s;
  server.sweepNonces();
  EXPECT_EQ(server.nonces().size(), 0u);
  server.handleDatagram(datagram, client);
  EXPECT_EQ(server.stats().opened, 2u);
}

TEST(KnockServerNonces, ServerHonoursItsCapacity) {
  KnockLog log;
  ASSERT_TRUE(log.ok());
  util::RecordingProcessRunner runner;
  KnockOptions o;
  o.runner = &runner;
  o.nonceCapacity = 2;
  KnockServer server(kCode, o);
  const auto client = util::IpAddr::v4(10, 1, 2, 3);
  // The seed gives each knock its own nonce. Five nonces with room for two make three evictions,
  // and a full table still lets new knocks through.
  for (std::uint8_t seed = 0; seed < 5; ++seed) server.handleDatagram(sealed(message(kCode, "tcp", 22, seed)), client);
  EXPECT_EQ(server.nonces().size(), 2u);
  EXPECT_EQ(server.nonces().evictions(), 3u);
  EXPECT_EQ(server.stats().opened, 5u);
}

}  // namespace
}  // namespace veyra::firewall
