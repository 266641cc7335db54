/*
 * Plays both sides of the cookie exchange on one real handshake initiation. The generator stamps
 * the message with its MACs, the checker verifies them and issues a reply, and the generator uses
 * that reply to stamp a retry. A reply belongs to the last MAC1 the generator made, so addMacs has
 * to run before createReply and consumeReply. Time is passed in as a value, so ageing is tested
 * without waiting.
 */
#include "wg/cookie.hpp"

#include <gtest/gtest.h>

#include <array>

#include "wg/messages.hpp"
#include "wg/noise.hpp"

namespace veyra::wg {
namespace {

using namespace std::chrono;

// Builds a fresh initiation for each test, from a throwaway initiator to the responder whose
// public key both checker and generator hold. The MACs are left for the tests to add.
struct CookieFixture : ::testing::Test {
  void SetUp() override {
    generatePrivateKey(responder.privateKey.bytes);
    responder.present = publicKeyOf(responder.privateKey.bytes, responder.publicKey);
    checker.setLocalPublicKey(responder.publicKey);
    generator.setRemotePublicKey(responder.publicKey);
    StaticIdentity initiator;
    generatePrivateKey(initiator.privateKey.bytes);
    initiator.present = publicKeyOf(initiator.privateKey.bytes, initiator.publicKey);
    PeerSecrets s;
    s.remoteStatic = responder.publicKey;
    s.staticStaticValid = dh(s.staticStatic.bytes, initiator.privateKey.bytes, responder.publicKey);
    Handshake hs;
    ASSERT_TRUE(createInitiation(hs, initiator, s, 5, system_clock::now(), msg));
  }
  StaticIdentity responder;
  CookieChecker checker;
  CookieGenerator generator;
  std::array<std::uint8_t, kInitiationSize> msg{};
  steady_clock::time_point now{hours(1)};
  UdpEndpoint source{util::IpAddr::v4(192, 0, 2, 1), 51820};
};

TEST_F(CookieFixture, Mac1BindsTheMessageToTheResponderKey) {
  generator.addMacs(msg, now);
  EXPECT_TRUE(checker.checkMac1(msg));
  auto bad = msg;
  // The sender field lies before MAC1 and is covered by it, so one flipped bit must break the
  // check.
  bad[initiation::kSender] ^= 1;
  EXPECT_FALSE(checker.checkMac1(bad));

  CookieGenerator other;
  Bytes32 someoneElse{};
  someoneElse[0] = 9;
  other.setRemotePublicKey(someoneElse);
  // Overwrites the MACs in the same message, now made for another responder's key, so this
  // responder must refuse it.
  other.addMacs(msg, now);
  EXPECT_FALSE(checker.checkMac1(msg));
}

TEST_F(CookieFixture, CookieReplyLetsTheInitiatorRetryWithMac2) {
  generator.addMacs(msg, now);
  EXPECT_FALSE(checker.checkMac2(msg, source, now)) << "no cookie yet: MAC2 is zero";

  std::array<std::uint8_t, kCookieReplySize> reply{};
  // The 5 is the sender index the initiation was built with, and it comes back as the receiver of
  // the reply.
  checker.createReply(msg, 5, source, now, reply);
  EXPECT_EQ(classify(reply), kMessageCookieReply);
  EXPECT_EQ(readLe32(reply.data() + cookie_reply::kReceiver), 5u);
  ASSERT_TRUE(generator.consumeReply(reply, now));
  EXPECT_FALSE(generator.consumeReply(reply, now)) << "a reply is good for one message";

  // The retry carries MAC2, valid only from the address the cookie was for.
  generator.addMacs(msg, now + seconds(1));
  EXPECT_TRUE(checker.checkMac1(msg));
  EXPECT_TRUE(checker.checkMac2(msg, source, now + seconds(1)));
  UdpEndpoint elsewhere{util::IpAddr::v4(192, 0, 2, 2), 51820};
  EXPECT_FALSE(checker.checkMac2(msg, elsewhere, now + seconds(1)));
  // Same address, other port: the cookie is tied to both, so a change in either makes MAC2
  // invalid.
  UdpEndpoint otherPort{util::IpAddr::v4(192, 0, 2, 1), 51821};
  EXPECT_FALSE(checker.checkMac2(msg, otherPort, now + seconds(1)));

  // Cookies age out on both sides after two minutes.
  generator.addMacs(msg, now + kCookieRefreshTime);
  // The limit itself already counts as too old: exactly kCookieRefreshTime after the reply, MAC2
  // is no longer accepted.
  EXPECT_FALSE(checker.checkMac2(msg, source, now + kCookieRefreshTime));
}

TEST_F(CookieFixture, ForgedOrMisdirectedReplyIsIgnored) {
  generator.addMacs(msg, now);
  std::array<std::uint8_t, kCookieReplySize> reply{};
  checker.createReply(msg, 5, source, now, reply);
  auto forged = reply;
  forged[cookie_reply::kCookie] ^= 1;
  EXPECT_FALSE(generator.consumeReply(forged, now));

  // A reply to an older message (another MAC1) does not decrypt.
  auto newer = msg;
  // Changing the sender field gives the message a new MAC1, and the generator now expects a reply
  // to that one.
  newer[initiation::kSender] ^= 1;
  generator.addMacs(newer, now);
  EXPECT_FALSE(generator.consumeReply(reply, now));
  // Neither refused reply may leave a cookie behind, so the next message still carries an all-zero
  // MAC2.
  generator.addMacs(newer, now + seconds(1));
  std::array<std::uint8_t, 16> zero{};
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), newer.begin() + initiation::kMac2));
}

}  // namespace
}  // namespace veyra::wg
