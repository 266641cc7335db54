/*
 * Runs the handshake in memory, with byte arrays in place of a network and clocks passed in as
 * plain values, so time limits are tested without waiting. The calls follow one path: the
 * initiator's createInitiation, the responder's openInitiation, finishInitiation and
 * createResponse, then the initiator's consumeResponse, after which deriveSession turns each
 * Handshake into transport keys. The Handshake objects carry the state between these steps, so
 * their order matters. The failure tests also check that a refused message leaves that state
 * usable.
 */
#include "wg/noise.hpp"

#include <gtest/gtest.h>

#include <array>

#include "wg/messages.hpp"

namespace veyra::wg {
namespace {

using namespace std::chrono;

StaticIdentity makeIdentity() {
  StaticIdentity id;
  generatePrivateKey(id.privateKey.bytes);
  id.present = publicKeyOf(id.privateKey.bytes, id.publicKey);
  return id;
}

// Both sides reach the same staticStatic value, because Diffie-Hellman of one private key with the
// other's public key is symmetric.
PeerSecrets secretsFor(const StaticIdentity& self, const Bytes32& remote, const Bytes32& psk = {}) {
  PeerSecrets s;
  s.remoteStatic = remote;
  s.presharedKey.bytes = psk;
  s.staticStaticValid = dh(s.staticStatic.bytes, self.privateKey.bytes, remote);
  return s;
}

// Members are initialised in declaration order, so the identities must stay above the secrets
// computed from them.
struct Pair : ::testing::Test {
  StaticIdentity alice = makeIdentity(), bob = makeIdentity();
  PeerSecrets aliceSeesBob = secretsFor(alice, bob.publicKey);
  PeerSecrets bobSeesAlice = secretsFor(bob, alice.publicKey);
  Handshake aliceHs, bobHs;
  // Wall time goes into the initiation's timestamp, while now is the responder's steady clock; a
  // test can move one and hold the other.
  system_clock::time_point wall{seconds(1700000000)};
  steady_clock::time_point now{hours(1)};
  std::array<std::uint8_t, kInitiationSize> init{};
  std::array<std::uint8_t, kResponseSize> resp{};
};

TEST_F(Pair, HandshakeDerivesMatchingTransportKeys) {
  ASSERT_TRUE(createInitiation(aliceHs, alice, aliceSeesBob, 11, wall, init));
  EXPECT_EQ(classify(init), kMessageInitiation);
  auto opened = openInitiation(bob, init);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->remoteStatic, alice.publicKey);
  EXPECT_EQ(opened->senderIndex, 11u);
  ASSERT_TRUE(finishInitiation(bobHs, bobSeesAlice, *opened, init, now));
  ASSERT_TRUE(createResponse(bobHs, bobSeesAlice, 22, resp));
  ASSERT_TRUE(consumeResponse(aliceHs, alice, aliceSeesBob, resp));
  auto a = deriveSession(aliceHs);
  auto b = deriveSession(bobHs);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->isInitiator);
  EXPECT_FALSE(b->isInitiator);
  // The keys cross over: what one side sends with, the other receives with.
  EXPECT_EQ(a->sendKey.bytes, b->receiveKey.bytes);
  EXPECT_EQ(a->receiveKey.bytes, b->sendKey.bytes);
  EXPECT_NE(a->sendKey.bytes, a->receiveKey.bytes);
  EXPECT_EQ(a->remoteIndex, 22u);
  EXPECT_EQ(b->remoteIndex, 11u);
  EXPECT_EQ(aliceHs.stage, Handshake::Stage::None) << "derivation clears the handshake";
}

TEST_F(Pair, ReplayedOrFloodingInitiationsAreRefused) {
  ASSERT_TRUE(createInitiation(aliceHs, alice, aliceSeesBob, 1, wall, init));
  auto opened = openInitiation(bob, init);
  ASSERT_TRUE(finishInitiation(bobHs, bobSeesAlice, *opened, init, now));
  // The very same message again: its timestamp is not newer.
  EXPECT_FALSE(finishInitiation(bobHs, bobSeesAlice, *opened, init, now + seconds(1)));

  // A fresh initiation within the flood interval is refused, after it is fine.
  std::array<std::uint8_t, kInitiationSize> second{};
  // One more second of wall time makes this timestamp newer, so only the flood interval can refuse
  // it. The limit lies at exactly 20 ms: 19 is refused, 20 accepted, and the refusal at 19 must
  // not restart the interval or the last call would fail.
  ASSERT_TRUE(createInitiation(aliceHs, alice, aliceSeesBob, 2, wall + seconds(1), second));
  auto opened2 = openInitiation(bob, second);
  ASSERT_TRUE(opened2);
  EXPECT_FALSE(finishInitiation(bobHs, bobSeesAlice, *opened2, second, now + milliseconds(19)));
  EXPECT_TRUE(finishInitiation(bobHs, bobSeesAlice, *opened2, second, now + milliseconds(20)));
}

TEST_F(Pair, WrongKeysAndTamperingFailWithoutStateChange) {
  StaticIdentity mallory = makeIdentity();
  ASSERT_TRUE(createInitiation(aliceHs, alice, aliceSeesBob, 1, wall, init));
  EXPECT_FALSE(openInitiation(mallory, init)) << "addressed to bob's key";

  // Alice believes bob has mallory's key: bob cannot read it.
  Handshake h;
  std::array<std::uint8_t, kInitiationSize> wrong{};
  ASSERT_TRUE(createInitiation(h, alice, secretsFor(alice, mallory.publicKey), 1, wall, wrong));
  EXPECT_FALSE(openInitiation(bob, wrong));

  for (std::size_t at : {initiation::kEphemeral, initiation::kStatic + 3, initiation::kTimestamp + 1}) {
    auto bad = init;
    bad[at] ^= 0x01;
    // Damage may show here or only in finishInitiation, so both are allowed; what counts is that
    // bobHs stays untouched.
    auto opened = openInitiation(bob, bad);
    if (opened) {
      EXPECT_FALSE(finishInitiation(bobHs, bobSeesAlice, *opened, bad, now)) << at;
    }
    EXPECT_EQ(bobHs.stage, Handshake::Stage::None) << at;
    EXPECT_FALSE(bobHs.latestTimestamp) << at;
  }

  auto opened = openInitiation(bob, init);
  ASSERT_TRUE(finishInitiation(bobHs, bobSeesAlice, *opened, init, now));
  ASSERT_TRUE(createResponse(bobHs, bobSeesAlice, 2, resp));
  auto bad = resp;
  bad[response::kEmpty] ^= 0x80;
  Handshake before = aliceHs;
  EXPECT_FALSE(consumeResponse(aliceHs, alice, aliceSeesBob, bad));
  EXPECT_EQ(aliceHs.stage, Handshake::Stage::InitiationCreated);
  EXPECT_EQ(aliceHs.hash, before.hash);
  // The intact response still works after the damaged one, so a failure must not consume the
  // initiator's state.
  EXPECT_TRUE(consumeResponse(aliceHs, alice, aliceSeesBob, resp));
}

TEST_F(Pair, PresharedKeyMustMatch) {
  Bytes32 psk{};
  psk[0] = 7;
  PeerSecrets bobWithPsk = secretsFor(bob, alice.publicKey, psk);
  ASSERT_TRUE(createInitiation(aliceHs, alice, aliceSeesBob, 1, wall, init));
  auto opened = openInitiation(bob, init);
  // The initiation does not depend on the preshared key: bob accepts it despite the mismatch, and
  // the difference first shows in consumeResponse.
  ASSERT_TRUE(finishInitiation(bobHs, bobWithPsk, *opened, init, now));
  ASSERT_TRUE(createResponse(bobHs, bobWithPsk, 2, resp));
  EXPECT_FALSE(consumeResponse(aliceHs, alice, aliceSeesBob, resp));
  PeerSecrets aliceWithPsk = secretsFor(alice, bob.publicKey, psk);
  EXPECT_TRUE(consumeResponse(aliceHs, alice, aliceWithPsk, resp));
}

}  // namespace
}  // namespace veyra::wg
