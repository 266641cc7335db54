#include "firewall/knock_packet.hpp"

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "codec/crypto.hpp"
#include "codec/msgpack.hpp"
#include "firewall/knock_test_support.hpp"

namespace veyra::firewall {
namespace {

using testing::message;

std::string hex(std::string_view bytes) { return codec::hexEncode(bytes); }
std::string unhex(std::string_view text) { return codec::hexDecode(text).value_or(""); }

// Clients in other languages reproduce the key from this: SHA-256 test
// vector "abc", first half.
TEST(KnockKey, IsTheFirstHalfOfTheCodesSha256) {
  EXPECT_EQ(hex(getDerivedKey("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(knockKey("abc")), "ba7816bf8f01cfea414140de5dae2223");
}

// The plain text layout documented for client authors: a four-entry map in
// field order, the port in its shortest form, the nonce as binary.
TEST(KnockMessage, WireLayout) {
  auto m = message("vyk01", "tcp", 51920, 0);
  EXPECT_EQ(hex(codec::toMsgpack(m)),
            "84"
            "a5" "53636f6465" "a5" "76796b3031"  // "Scode": "vyk01"
            "a5" "50726f746f" "a3" "746370"      // "Proto": "tcp"
            "a4" "506f7274" "cd" "cad0"          // "Port": 51920
            "a5" "4e6f6e6365" "c4" "10" "000102030405060708090a0b0c0d0e0f");  // "Nonce": 16 bytes
}

TEST(KnockMessage, SealedDatagramIsSm4OfThePaddedMap) {
  auto m = message("vyk01", "tcp", 51920, 0);
  auto datagram = sealKnock(knockKey("vyk01"), m);
  ASSERT_TRUE(datagram);
  // 55 bytes of map, padded to 64.
  EXPECT_EQ(datagram->size(), 64u);
  auto plain = codec::Sm4EcbDecode(knockKey("vyk01"), *datagram);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, codec::toMsgpack(m));

  auto opened = openKnock(knockKey("vyk01"), *datagram);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, m);
}

// Other MessagePack libraries choose their own forms: any key order, extra
// keys, wider integer forms and a nonce sent as a string must all be read.
TEST(KnockMessage, ReadsWhatOtherEncodersWrite) {
  const std::string plain = unhex(
      "85"
      "a4" "506f7274" "d2" "0000cad0"    // "Port": int 32
      "a5" "4e6f6e6365" "a2" "6162"      // "Nonce": str "ab"
      "a5" "457874726a" "c0"             // "Extrj": nil
      "a5" "50726f746f" "a3" "756470"    // "Proto": "udp"
      "a5" "53636f6465" "a5" "76796b3031");
  auto datagram = codec::Sm4EcbEncode(knockKey("vyk01"), plain);
  ASSERT_TRUE(datagram);
  auto opened = openKnock(knockKey("vyk01"), *datagram);
  ASSERT_TRUE(opened) << opened.error().error.message();
  EXPECT_EQ(opened->Scode, "vyk01");
  EXPECT_EQ(opened->Proto, "udp");
  EXPECT_EQ(opened->Port, 51920);
  EXPECT_EQ(opened->Nonce, (codec::Bytes{'a', 'b'}));
}

TEST(KnockMessage, UnopenableDatagramsAreDecodeErrors) {
  const auto key = knockKey("vyk01");
  const auto good = *sealKnock(key, message("vyk01", "tcp", 22, 7));
  struct Case {
    const char* name;
    std::string datagram;
    std::string error;  // "" : any text
  };
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"garbage", std::string(64, '\x5a'), ""},
      {"cut inside a block", good.substr(0, good.size() - 5), ""},
      {"last block missing", good.substr(0, good.size() - 16), ""},
      {"other key", *sealKnock(knockKey("vyk02"), message("vyk01", "tcp", 22, 7)), ""},
      {"not a map", *codec::Sm4EcbEncode(key, unhex("93010203")), "msgpack: invalid array decoding map"},
      {"port as text", *codec::Sm4EcbEncode(key, unhex("81a4506f7274a23232")), "msgpack: invalid string decoding integer"},
  };
  for (const auto& c : cases) {
    auto opened = openKnock(key, c.datagram);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().stage, KnockOpenError::Stage::Decode) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(opened.error().error.message(), c.error) << c.name;
    }
  }
}

TEST(KnockNonce, FreshNoncesDiffer) {
  auto a = randomNonce();
  auto b = randomNonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace veyra::firewall
