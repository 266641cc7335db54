/*
 * Exercises the per-peer timers and the keypair age limits on made-up times, so no test sleeps.
 * Events are reported to PeerTimers with a time, and poll(now) returns the due actions as a bit
 * set, 0 meaning none. The keypair tests ask at chosen ages whether a key wants replacing or may
 * still send.
 */
#include "wg/timers.hpp"

#include <gtest/gtest.h>

#include "wg/keypair.hpp"

namespace veyra::wg {
namespace {

using namespace std::chrono;
using ms = milliseconds;

const SteadyTime t0{hours(10)};

TEST(PeerTimers, HandshakeRetriesWithJitterThenGivesUp) {
  PeerTimers t;
  SteadyTime now = t0;
  t.handshakeRequested();
  t.handshakeInitiated(now);
  int retries = 0;
  while (true) {
    // The jitter added to each retry is not known here, so only its bounds are checked: nothing 1
    // ms before kRekeyTimeout, and a retry no later than kRekeyTimeout plus the largest jitter.
    EXPECT_EQ(t.poll(now + kRekeyTimeout - ms(1)), 0u) << "retry " << retries << " came early";
    unsigned a = t.poll(now + kRekeyTimeout + kRekeyTimeoutJitterMax);
    if (a & kGiveUpHandshake) break;
    ASSERT_EQ(a, unsigned(kRetransmitHandshake)) << "retry " << retries << " late";
    ++retries;
    now += kRekeyTimeout + kRekeyTimeoutJitterMax;
    // poll only asks for the retransmit; reporting the new initiation is what starts the wait for
    // the next one.
    t.handshakeInitiated(now);
  }
  // 18 retries at REKEY_TIMEOUT each span REKEY_ATTEMPT_TIME.
  EXPECT_EQ(retries, kMaxHandshakeAttempts);
  EXPECT_GE(now - t0, kRekeyAttemptTime);
  EXPECT_EQ(t.poll(now + hours(1)) & kRetransmitHandshake, 0u);
}

TEST(PeerTimers, CompletedHandshakeStopsRetries) {
  PeerTimers t;
  t.handshakeInitiated(t0);
  t.handshakeComplete(t0 + ms(100));
  EXPECT_EQ(t.poll(t0 + seconds(6)), 0u);
}

TEST(PeerTimers, KeepaliveOnlyWhenDataReceivedAndNothingSent) {
  PeerTimers t;
  t.dataReceived(t0);
  EXPECT_EQ(t.poll(t0 + kKeepaliveTimeout - ms(1)), 0u);
  // Deadlines are inclusive: silent 1 ms before, due at the exact instant.
  EXPECT_EQ(t.poll(t0 + kKeepaliveTimeout), unsigned(kSendKeepalive));

  PeerTimers answered;
  answered.dataReceived(t0);
  answered.anyAuthenticatedPacketSent(t0 + seconds(3));
  EXPECT_EQ(answered.poll(t0 + seconds(30)), 0u) << "we already sent something";
}

TEST(PeerTimers, NewHandshakeWhenSentDataGetsNoAnswer) {
  PeerTimers t;
  t.dataSent(t0);
  t.dataSent(t0 + seconds(5));  // does not push the deadline out
  EXPECT_EQ(t.poll(t0 + kKeepaliveTimeout + kRekeyTimeout - ms(1)), 0u);
  // The wait runs from the first unanswered send at t0. Counted from the second send it would end
  // 5 s later and this poll would return 0.
  EXPECT_EQ(t.poll(t0 + kKeepaliveTimeout + kRekeyTimeout), unsigned(kNewHandshake));

  PeerTimers heard;
  heard.dataSent(t0);
  heard.anyAuthenticatedPacketReceived(t0 + seconds(10));
  EXPECT_EQ(heard.poll(t0 + seconds(60)), 0u);
}

TEST(PeerTimers, PersistentKeepaliveFollowsLastTraversal) {
  PeerTimers t;
  t.setPersistentKeepalive(seconds(25), t0);
  t.anyAuthenticatedPacketTraversal(t0 + seconds(10));
  EXPECT_EQ(t.poll(t0 + seconds(34)), 0u);
  // Traffic at 10 s restarts the 25 s interval, moving the deadline from 25 s to 35 s.
  EXPECT_EQ(t.poll(t0 + seconds(35)), unsigned(kPersistentKeepalive));
  t.setPersistentKeepalive(seconds(0), t0 + seconds(35));
  // Traffic must not arm the timer again once the interval is zero.
  t.anyAuthenticatedPacketTraversal(t0 + seconds(36));
  EXPECT_EQ(t.poll(t0 + hours(1)), 0u) << "switched off";
}

TEST(PeerTimers, KeysZeroedAfterThreeRejectTimes) {
  PeerTimers t;
  t.sessionDerived(t0);
  EXPECT_EQ(t.poll(t0 + 3 * kRejectAfterTime - ms(1)), 0u);
  EXPECT_EQ(t.poll(t0 + 3 * kRejectAfterTime), unsigned(kZeroKeys));
}

TEST(PeerTimers, StoppedTimersNeverFire) {
  PeerTimers t;
  t.dataReceived(t0);
  t.stop();
  // stop() is lasting: events reported after it arm nothing, and what was pending is dropped.
  t.handshakeInitiated(t0);
  t.sessionDerived(t0);
  EXPECT_EQ(t.poll(t0 + hours(1)), 0u);
  EXPECT_FALSE(t.nextDeadline());
}

SessionKeys keys(bool initiator) {
  SessionKeys k;
  k.isInitiator = initiator;
  return k;
}

TEST(Keypair, RekeyAfterTimeOnSendOnlyForTheInitiator) {
  Keypair mine(keys(true), t0), theirs(keys(false), t0);
  EXPECT_FALSE(mine.wantsRekeyOnSend(t0 + kRekeyAfterTime - ms(1), 0));
  EXPECT_TRUE(mine.wantsRekeyOnSend(t0 + kRekeyAfterTime, 0));
  // The message limit asks for a rekey by itself, even at age zero.
  EXPECT_TRUE(mine.wantsRekeyOnSend(t0, kRekeyAfterMessages));
  EXPECT_FALSE(theirs.wantsRekeyOnSend(t0 + kRekeyAfterTime, kRekeyAfterMessages));
}

TEST(Keypair, RejectAfterTime) {
  Keypair k(keys(true), t0);
  std::uint64_t c = 99;
  EXPECT_TRUE(k.reserveCounter(t0 + kRejectAfterTime - ms(1), c));
  EXPECT_EQ(c, 0u);
  // A reservation hands out the next counter; the time passed in decides only whether one is
  // given.
  EXPECT_TRUE(k.reserveCounter(t0, c));
  EXPECT_EQ(c, 1u);
  EXPECT_FALSE(k.usable(t0 + kRejectAfterTime));
  EXPECT_FALSE(k.reserveCounter(t0 + kRejectAfterTime, c));
  Keypair expired(keys(false), t0);
  // An expired pair refuses to send even at age zero.
  expired.expire();
  EXPECT_FALSE(expired.reserveCounter(t0, c));
}

}  // namespace
}  // namespace veyra::wg
