/*
 * Checks deriving, generating and parsing WireGuard keys in their Base64 form. A published key
 * pair pins publicKeyOf to known values, and generated pairs are then checked against that same
 * function.
 */
#include "tunnel/keys.hpp"

#include <gtest/gtest.h>

#include "codec/base64.hpp"

namespace veyra::tunnel {
namespace {

// Dereferences the decode result unchecked, so the text must be valid hex.
std::string fromHex(std::string_view hex) { return *codec::hexDecode(hex); }

// RFC 7748, section 6.1: Alice's key pair.
const std::string kAlicePrivate =
    fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const std::string kAlicePublic =
    fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

TEST(Keys, PublicKeyOfMatchesRfc7748Vector) {
  auto got = publicKeyOf(codec::base64Encode(kAlicePrivate));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, codec::base64Encode(kAlicePublic));
}

TEST(Keys, GeneratedPairIsClampedAndConsistent) {
  auto keys = GenerateKey();
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->PrivateKey.size(), 44u);
  EXPECT_EQ(keys->PublicKey.size(), 44u);

  auto priv = parseKey(keys->PrivateKey);
  ASSERT_TRUE(priv);
  // X25519 clamping: the low three bits of the first byte are clear, and in the last byte the top
  // bit is clear and the next one set.
  EXPECT_EQ((*priv)[0] & 0x07, 0);
  EXPECT_EQ((*priv)[31] & 0x80, 0);
  EXPECT_EQ((*priv)[31] & 0x40, 0x40);

  auto pub = publicKeyOf(keys->PrivateKey);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, keys->PublicKey);

  auto other = GenerateKey();
  ASSERT_TRUE(other);
  // Two calls must not return the same private key.
  EXPECT_NE(other->PrivateKey, keys->PrivateKey);
}

TEST(Keys, ParseKeyRejectsBadTextWithoutEchoingIt) {
  // Messages are compared whole, so one that quoted the rejected text, possibly a private key,
  // would fail. Empty text decodes without error to 0 bytes and is caught by the size check.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"not-base64-at-all!!!", "failed to parse base64-encoded key: illegal base64 data"},
      {codec::base64Encode(std::string(31, 'k')), "incorrect key size: 31"},
      {"", "incorrect key size: 0"},
  };
  for (const auto& c : cases) {
    auto got = parseKey(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

TEST(Keys, RoundTripThroughBase64) {
  auto key = parseKey(codec::base64Encode(kAlicePublic));
  ASSERT_TRUE(key);
  EXPECT_EQ(keyToBase64(*key), codec::base64Encode(kAlicePublic));
}

}  // namespace
}  // namespace veyra::tunnel
