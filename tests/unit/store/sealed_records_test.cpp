/*
 * Pins the MessagePack bytes of the server record and what sealing and unsealing do to zero
 * values. Empty fields are left out when encoding, so a decoded record keeps whatever the target
 * held for them.
 */
#include "store/server_config.hpp"

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "codec/seal.hpp"

namespace veyra::store {
namespace {

// Gives the hex of a short MessagePack string: "abc" becomes a3616263, as 0xa0 + 3 is a3. From 32
// bytes on the header would no longer be a fixstr.
std::string str(const std::string& s) {
  // fixstr header + bytes, for keys and short values below 32 bytes
  return codec::hexEncode(std::string(1, static_cast<char>(0xa0 + s.size())) + s);
}

TEST(SealedRecords, FilledServerRecordBytes) {
  cServer s;
  s.Version = "0.6.1";
  s.ServerSecurityCode = "abc";
  s.KnockSecurityCode = "k";
  s.ClusterId = 3;
  s.Uuid = "u";
  s.ConfigLogNum = 300;
  s.ClusterIP = "10.0.0.3";
  s.AdvertiseAddress = "10.0.0.3:51920";
  s.RegistryServers = {RegistryServerInfo{1, "10.0.0.1"}};
  s.Weight = 1;
  s.Active = true;

  // 8b opens a map of 11 fields in declared order. ConfigLogNum 300 needs a uint16, cd012c; 91 and
  // 82 open the one-element array and its two-field map, and c3 is true.
  std::string expected = "8b" + str("Version") + str("0.6.1") + str("ServerSecurityCode") + str("abc") +
                         str("KnockSecurityCode") + str("k") + str("ClusterId") + "03" + str("Uuid") + str("u") +
                         str("ConfigLogNum") + "cd012c" + str("ClusterIP") + str("10.0.0.3") +
                         str("AdvertiseAddress") + str("10.0.0.3:51920") + str("RegistryServers") + "91" + "82" +
                         str("ClusterId") + "01" + str("ClusterIP") + str("10.0.0.1") + str("Weight") + "01" +
                         str("Active") + "c3";
  EXPECT_EQ(codec::hexEncode(codec::toMsgpack(s)), expected);
}

TEST(SealedRecords, EmptyServerRecordSealsToOneBlockHoldingAnEmptyMap) {
  // These fields start out non-empty, so each must be cleared to be omitted.
  cServer s;
  s.Version.clear();
  s.ServerSecurityCode.clear();
  s.KnockSecurityCode.clear();
  s.ClusterId = 0;
  s.Weight = 0;
  s.Active = false;
  auto sealed = codec::EncodeData(s);
  ASSERT_TRUE(sealed);
  // The single byte 0x80 is padded to one 16-byte SM4 block.
  ASSERT_EQ(sealed->size(), 16u);
  EXPECT_EQ(*codec::Sm4EcbDecode(codec::dataKey(), *sealed), "\x80");
}

TEST(SealedRecords, FalseAndZeroComeBackAsStaticInitialValues) {
  cServer stored;
  stored.Active = false;
  stored.Weight = 0;
  stored.KnockSecurityCode.clear();
  auto sealed = codec::EncodeData(stored);
  ASSERT_TRUE(sealed);
  cServer fresh;  // static initial values
  ASSERT_TRUE(codec::DecodeData(*sealed, fresh));
  EXPECT_TRUE(fresh.Active);
  EXPECT_EQ(fresh.Weight, 1);
  EXPECT_EQ(fresh.KnockSecurityCode, cServer{}.KnockSecurityCode);
  EXPECT_FALSE(fresh.KnockSecurityCode.empty());
}

}  // namespace
}  // namespace veyra::store
