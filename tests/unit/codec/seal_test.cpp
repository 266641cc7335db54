/*
 * Checks EncodeData, which turns a record into sealed bytes, and DecodeData, which opens them into
 * an existing record. Failures must come back as errors, with empty input as the one accepted
 * exception.
 */
#include "codec/seal.hpp"

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "codec/records.hpp"

namespace veyra::codec {
namespace {

std::string hex(const std::string& s) { return hexEncode(s); }

TEST(Seal, KeyFileWithoutServersStillCarriesTheServerList) {
  NodeInstallInput input;
  // omit-empty drops the texts but never the nested record, whose empty
  // lists are written as nil.
  EXPECT_EQ(hex(toMsgpack(input)),
            "81" "a7" + hex("Servers") + "82" "a8" + hex("ProxyNet") + "c0" "a5" + hex("Infos") + "c0");

  input.TunnelAddr = "100.100.7.23/32";
  input.Servers.Infos.push_back(ServerInfo{"pk", "1.2.3.4:51920", "1.2.3.4", "100.100.100.1", 1});
  auto sealed = EncodeData(input);
  ASSERT_TRUE(sealed);
  // Sealed data is a whole number of 16-byte blocks.
  EXPECT_EQ(sealed->size() % 16, 0u);
  NodeInstallInput back;
  ASSERT_TRUE(DecodeData(*sealed, back));
  EXPECT_EQ(back.TunnelAddr, "100.100.7.23/32");
  EXPECT_EQ(back.Servers, input.Servers);
}

// Empty input succeeds and leaves the record as it was, unlike non-empty input that opens to
// nothing, which is an error.
TEST(Seal, EmptyBytesChangeNothing) {
  ServerInfo info{"k", "a", "c", "t", 7};
  ASSERT_TRUE(DecodeData("", info));
  EXPECT_EQ(info.Weight, 7);
  EXPECT_EQ(info.PublicKey, "k");
}

// The text is exactly one block long, so its length is acceptable. The EOF is what the MessagePack
// reader reports when it is given no bytes.
TEST(Seal, ArbitraryBytesFailAsMarshalError) {
  ServerInfo info;
  auto st = DecodeData(std::string("0123456789abcdef"), info);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "marshal error, EOF");
}

TEST(Seal, WrongTypeInsideAValidSealFailsAsMarshalError) {
  // Shares the key "Weight" with ServerInfo but stores text where that record has a number, so the
  // seal opens and only the decoding fails.
  struct Wrong {
    std::string Weight;
    static constexpr auto fields() { return std::tuple{field("Weight", "", &Wrong::Weight)}; }
  };
  auto sealed = EncodeData(Wrong{"heavy"});
  ASSERT_TRUE(sealed);
  ServerInfo info;
  auto st = DecodeData(*sealed, info);
  ASSERT_FALSE(st);
  // Searching from position 0 for a match at 0 tests the start of the message and leaves its
  // ending open.
  EXPECT_EQ(st.error().message().rfind("marshal error, msgpack: ", 0), 0u) << st.error().message();
}

TEST(Seal, TruncatedSealFails) {
  ServerInfo info{"a-rather-long-public-key-text", "addr", "c", "t", 1};
  auto sealed = EncodeData(info);
  ASSERT_TRUE(sealed);
  ServerInfo back;
  // Cutting 16 bytes keeps whole blocks, so the length gives nothing away. The 29-byte key ensures
  // something remains, since an empty remainder would succeed.
  EXPECT_FALSE(DecodeData(sealed->substr(0, sealed->size() - 16), back));
}

}  // namespace
}  // namespace veyra::codec
