/*
 * Checks the cryptographic building blocks: the BLAKE2s hash with its MAC, HMAC and key
 * derivation, the authenticated cipher, X25519 and the TAI64N timestamp. The hash functions are
 * compared with fixed reference digests. The others are tested by properties, such as both sides
 * reaching the same secret or a changed message being refused. Small helpers build predictable
 * input and print digests as hex text.
 */
#include "wg/crypto.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace veyra::wg {
namespace {

// Writes the high half of each byte first, so 0xaf becomes "af", the order the reference strings
// use.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Counts up and wraps after 250. The longest input here is 200 bytes, so each byte equals its
// index; changing this would invalidate the reference digests.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i % 251);
  return v;
}

Bytes32 key0to31() {
  Bytes32 k;
  for (int i = 0; i < 32; ++i) k[i] = std::uint8_t(i);
  return k;
}

TEST(Blake2s, Rfc7693AbcVector) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(hex(hash(abc)), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// Lengths around the 64-byte block edge, where the final-block rule bites;
// references from an independent BLAKE2s implementation.
TEST(Blake2s, BlockEdgesPlainAndKeyed) {
  struct Case {
    std::size_t length;
    const char* plain;
    const char* keyed32;
    const char* mac16;  // 16-byte key, 16-byte output
  };
  // The last block is marked as final even when it is full. At 64 bytes the hash must therefore
  // hold the block back until it knows whether more follows, while at 65 the first block is an
  // ordinary one. A key takes up a block of its own ahead of the data, so with empty input the key
  // block is the final one.
  const Case cases[] = {
      {0, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9",
       "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49", "af4e5d3bb230e9ff9096ca6f7c501f76"},
      {1, "e34d74dbaf4ff4c6abd871cc220451d2ea2648846c7757fbaac82fe51ad64bea",
       "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1", "881e42e7bb358082637c0a0fd7ec6c2f"},
      {63, "e57cb79487dd57902432b250733813bd96a84efce59f650fac26e6696aefafc3",
       "c65382513f07460da39833cb666c5ed82e61b9e998f4b0c4287cee56c3cc9bcd", "2151a1ac11ef2763a427614c612b3de0"},
      {64, "56f34e8b96557e90c1f24b52d0c89d51086acf1b00f634cf1dde9233b8eaaa3e",
       "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4", "dd55c51c98f8ab96ed272882941f0b6a"},
      {65, "1b53ee94aaf34e4b159d48de352c7f0661d0a40edff95a0b1639b4090e974472",
       "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8", "9018c671bb7e94a6d540a91765bbecad"},
      {128, "1fa877de67259d19863a2a34bcc6962a2b25fcbf5cbecd7ede8f1fa36688a796",
       "0c311f38c35a4fb90d651c289d486856cd1413df9b0677f53ece2cd9e477c60a", "24548ecbf479d44b545512c39a847b95"},
      {200, "6d244e1a06ce4ef578dd0f63aff0936706735119ca9c8d22d86c801414ab9741",
       "13c88480a5d00d6c8c7ad2110d76a82d9b70f4fa6696d4e5dd42a066dcaf9920", "b8d300fa7937e4d1e67c8468df4c9a43"},
  };
  const Bytes32 key = key0to31();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto data = pattern(c.length);
    EXPECT_EQ(hex(hash(data)), c.plain);
    Bytes32 keyed;
    Blake2s(32, key).update(data).final(keyed);
    EXPECT_EQ(hex(keyed), c.keyed32);
    EXPECT_EQ(hex(mac(std::span(key).first(16), data)), c.mac16);
    // Fed in uneven pieces, the stream gives the same digest.
    Bytes32 pieces;
    Blake2s b(32);
    // Pieces of 7 do not divide the 64-byte block: the piece starting at 63 runs across the edge,
    // so the buffer has to be split there. For length 0 the loop does not run, and final() without
    // any update must still give the empty digest.
    for (std::size_t at = 0; at < data.size(); at += 7)
      b.update(std::span(data).subspan(at, std::min<std::size_t>(7, data.size() - at)));
    b.final(pieces);
    EXPECT_EQ(hex(pieces), c.plain);
  }
}

TEST(Blake2s, HmacAndKdfChain) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(hex(hmac(key0to31(), abc)), "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f");
  const std::uint8_t input[] = {'i', 'n', 'p', 'u', 't'};
  Bytes32 zero{}, t1, t2, t3;
  // One pointer for each output wanted. Each output after the first is derived from the one before
  // it, so a mistake in t1 also shows in t2 and t3.
  Bytes32* outs[] = {&t1, &t2, &t3};
  kdf(zero, input, outs);
  EXPECT_EQ(hex(t1), "fbff6119f265251560576e82518f61aeb420cff55b5dcf649475b758a01f3951");
  EXPECT_EQ(hex(t2), "a534dd2f7d3e7e614508dba7c675d5cf1008b383670cd8fd46231aa38bbfb618");
  EXPECT_EQ(hex(t3), "618328297d2af9af1df2c2ef6bba1ab41ddfb8e0fd0ee8bdb7ef237790eba011");
}

TEST(Aead, CounterNonceSealsAndRejectsTampering) {
  Bytes32 key = key0to31();
  const std::uint8_t plain[] = {1, 2, 3, 4, 5};
  // The sealed form is the text plus kTagSize bytes of authentication tag.
  std::uint8_t sealed[5 + kTagSize], opened[5];
  aeadSeal(sealed, key.data(), 7, plain, {});
  EXPECT_TRUE(aeadOpen(opened, key.data(), 7, sealed, {}));
  EXPECT_EQ(0, std::memcmp(opened, plain, 5));
  EXPECT_FALSE(aeadOpen(opened, key.data(), 8, sealed, {})) << "another counter is another nonce";
  sealed[0] ^= 1;
  // Uses the right counter again, so the flipped bit is the only reason left for the refusal.
  EXPECT_FALSE(aeadOpen(opened, key.data(), 7, sealed, {}));
}

TEST(X25519, SharedSecretAgreesAndLowOrderPointFails) {
  Bytes32 a, b, pa, pb, s1, s2;
  generatePrivateKey(a);
  generatePrivateKey(b);
  ASSERT_TRUE(publicKeyOf(a, pa));
  ASSERT_TRUE(publicKeyOf(b, pb));
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same secret.
  ASSERT_TRUE(dh(s1, a, pb));
  ASSERT_TRUE(dh(s2, b, pa));
  EXPECT_EQ(s1, s2);
  Bytes32 zeroPoint{};
  // This point gives the same all-zero result with any private key, so dh must report failure
  // instead of returning it as a secret.
  EXPECT_FALSE(dh(s1, a, zeroPoint));
}

TEST(Tai64n, LaterTimeComparesGreaterAndHidesFineClock) {
  using namespace std::chrono;
  // A whole second, so the fraction starts at zero: 1 ms later is still in the first step of about
  // 16 ms, and 20 ms later is in the next.
  system_clock::time_point t{seconds(1700000000)};
  auto a = tai64n(t);
  auto b = tai64n(t + milliseconds(1));
  auto c = tai64n(t + milliseconds(20));
  EXPECT_EQ(a, b) << "sub-16ms differences are rounded away";
  // A byte-wise comparison follows time order only because the most significant bytes come first.
  EXPECT_LT(std::memcmp(a.data(), c.data(), a.size()), 0);
  EXPECT_EQ(a[0], 0x40) << "TAI64 label";
}

}  // namespace
}  // namespace veyra::wg
