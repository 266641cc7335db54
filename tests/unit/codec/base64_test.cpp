#include "codec/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veyra::codec {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  std::string text;
  std::optional<std::string> bytes;  // nothing: the text is refused
};

// Keys arrive from configuration files and peers: anything but the exact
// padded form is refused rather than read as some other key.
TEST(Base64Test, DecodesOnlyTheStrictPaddedForm) {
  const DecodeCase cases[] = {
      {"", ""s},
      {"QQ==", "A"s},
      {"QUI=", "AB"s},
      {"QUJD", "ABC"s},
      {"AAD/", "\0\0\xff"s},
      {"QQ", std::nullopt},         // padding missing
      {"QQ=", std::nullopt},        // length not a multiple of four
      {"QR==", std::nullopt},       // unused bits set
      {"QUJ=", std::nullopt},       // unused bits set
      {"Q===", std::nullopt},       // a lone character carries no byte
      {"====", std::nullopt},
      {"QQ==QUJD", std::nullopt},   // padding before the end
      {"QUJD\n", std::nullopt},     // whitespace
      {"QU D", std::nullopt},
      {"QU-D", std::nullopt},       // URL-safe alphabet
      {"QUJ\0"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
}

TEST(Base64Test, EncodesWithPaddingAndRoundTripsAKey) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("A"), "QQ==");
  EXPECT_EQ(base64Encode("AB"), "QUI=");
  EXPECT_EQ(base64Encode("\0\0\xff"s), "AAD/");
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i * 37 + 5);
  const std::string text = base64Encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(base64Decode(text), key);
}

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hexEncode("\x01\xab\xff"s), "01abff");
  EXPECT_EQ(hexEncode(""), "");
  const DecodeCase cases[] = {
      {"", ""s},
      {"01abff", "\x01\xab\xff"s},
      {"01ABFF", "\x01\xab\xff"s},
      {"01a", std::nullopt},   // odd length
      {"0g", std::nullopt},
      {"0 ", std::nullopt},
      {"01:ab", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hexDecode(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace veyra::codec
