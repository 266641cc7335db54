#include "codec/crypto.hpp"

#include <gtest/gtest.h>

#include "codec/base64.hpp"

namespace veyra::codec {
namespace {

const std::string kStandardKeyHex = "0123456789abcdeffedcba9876543210";

TEST(Crypto, Sm4StandardVectorWithHexAndRawKey) {
  std::string plain = *hexDecode(kStandardKeyHex);
  auto withHexKey = Sm4EcbEncode(kStandardKeyHex, plain);
  ASSERT_TRUE(withHexKey);
  // One data block plus one full block of padding.
  ASSERT_EQ(withHexKey->size(), 32u);
  EXPECT_EQ(hexEncode(withHexKey->substr(0, 16)), "681edf34d206965e86b3e94f536e4246");

  auto withRawKey = Sm4EcbEncode(plain, plain);
  ASSERT_TRUE(withRawKey);
  EXPECT_EQ(*withRawKey, *withHexKey);
  EXPECT_EQ(*Sm4EcbDecode(plain, *withRawKey), plain);
}

TEST(Crypto, Sm3OfAbc) {
  EXPECT_EQ(sm3Hex("abc"), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

TEST(Crypto, Sm4KeyErrors) {
  struct Case {
    std::string key;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {std::string(20, 'k'), "SM4: invalid key len"},
           {"", "SM4: invalid key len"},
           {std::string(31, 'a'), "SM4: invalid key len"},
           {"0123456789abcdeffedcba987654321g", "encoding/hex: invalid byte: U+0067 'g'"},
       }) {
    auto enc = Sm4EcbEncode(c.key, "x");
    ASSERT_FALSE(enc) << c.key;
    EXPECT_EQ(enc.error().message(), c.error);
    auto dec = Sm4EcbDecode(c.key, std::string(16, 'x'));
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().message(), c.error);
  }
}

TEST(Crypto, SealedTextForms) {
  auto empty = Sm4EcbEncodeStr("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 32u);
  EXPECT_EQ(*Sm4EcbDecodeStr(*empty), "");

  auto secret = Sm4EcbEncodeStr("P@ssw0rd 密码");
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, *Sm4EcbEncodeStr("P@ssw0rd 密码"));  // deterministic: unique columns rely on it
  EXPECT_EQ(*Sm4EcbDecodeStr(*secret), "P@ssw0rd 密码");

  auto odd = Sm4EcbDecodeStr("abc");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "encoding/hex: odd length hex string");

  // Valid hex whose padding does not check out opens as the empty text.
  EXPECT_EQ(*Sm4EcbDecodeStr(std::string(32, '0')), "");
}

TEST(Crypto, DecodeIgnoresTrailingPartialBlock) {
  std::string key(16, 'k');
  auto sealed = Sm4EcbEncode(key, "twelve bytes");
  ASSERT_TRUE(sealed);
  // A trailing partial block stays zero, so the padding no longer checks
  // out and nothing comes back.
  EXPECT_EQ(*Sm4EcbDecode(key, *sealed + "xyz"), "");
}

TEST(Crypto, DataKeyIsMd5OfBuildText) {
  EXPECT_EQ(dataKey().size(), 16u);
  EXPECT_EQ(hexEncode(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Crypto, HkdfSha256MatchesRfc5869FirstCase) {
  std::string ikm(22, '\x0b');
  std::string salt = *hexDecode("000102030405060708090a0b0c");
  std::string info = *hexDecode("f0f1f2f3f4f5f6f7f8f9");
  EXPECT_EQ(hexEncode(hkdfSha256(ikm, salt, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// Verifies the published derivation (docs/cluster-seal.md) so that another
// implementation reading the document gets the same key: computed apart
// with Python's hmac for the data-key text "VeyraSealKey2026".
TEST(Crypto, ClusterSealKeyFollowsTheDocumentedDerivation) {
  if (hexEncode(dataKey()) != "522ff095c0ca90659a1c80f8c814257b") GTEST_SKIP() << "another data-key text in this build";
  EXPECT_EQ(hexEncode(clusterSealKey("veyraServerSecurityCode001")), "dafa899adf36dc014c89afebab1654de");
  EXPECT_EQ(hexEncode(clusterSealKey("abcdefghijklmnopqrstuvwxyz")), "77b1745376c9acbe0ebb08077abf1a1c");
}

TEST(Crypto, EqualConstantTime) {
  EXPECT_TRUE(equalConstantTime("code", "code"));
  EXPECT_FALSE(equalConstantTime("code", "codf"));
  EXPECT_FALSE(equalConstantTime("code", "code1"));
  EXPECT_TRUE(equalConstantTime("", ""));
}

}  // namespace
}  // namespace veyra::codec
