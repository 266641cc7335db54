// The knock the client sends, as the server's side opens it.
#include "firewall/knock_packet.hpp"

#include <gtest/gtest.h>

namespace veyra::firewall {
namespace {

TEST(ClientKnock, OpensUnderTheCodesKeyWithAFreshNonceEachTime) {
  // Both calls have equal arguments, so a differing nonce can come only from buildKnock itself.
  auto first = buildKnock("vyk01", "tcp", 51920);
  auto second = buildKnock("vyk01", "tcp", 51920);
  ASSERT_TRUE(first && second);
  auto msg = openKnock(knockKey("vyk01"), *first);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Scode, "vyk01");
  EXPECT_EQ(msg->Proto, "tcp");
  EXPECT_EQ(msg->Port, 51920);
  EXPECT_EQ(msg->Nonce.size(), 16u);
  EXPECT_NE(msg->Nonce, openKnock(knockKey("vyk01"), *second)->Nonce);
  // The key depends on the code, so another code's key does not open the packet.
  EXPECT_FALSE(openKnock(knockKey("other"), *first));
}

TEST(ClientKnock, RefusesADatagramTheServerWouldCut) {
  // The limit applies to the finished datagram: 150 extra bytes still fit, while extra bytes as
  // long as the limit leave no room for the message itself.
  auto fits = buildKnock("vyk01", "udp", 1, codec::Bytes(150));
  ASSERT_TRUE(fits);
  EXPECT_LE(fits->size(), kMaxKnockDatagram);
  auto tooLong = buildKnock("vyk01", "udp", 1, codec::Bytes(kMaxKnockDatagram));
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message().find("longer than the server reads"), std::string::npos);
}

}  // namespace
}  // namespace veyra::firewall
