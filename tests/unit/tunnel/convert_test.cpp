/*
 * Converts a WGConf into a wg::DeviceConfig and checks the result field by field, the exact error
 * text for broken input, and endpoint resolution on its own. validConf supplies an accepted
 * baseline, and the other ConvertConfig tests alter a fresh copy of it. Keys are 32 equal bytes:
 * keyText gives the Base64 form that goes in and keyBytes the raw form expected back, so the same
 * fill character means the same key. The check for repeated networks sits in ConvertConfig and
 * compares text; ConvertPeerConfig converts a single peer without it.
 */
#include "tunnel/convert.hpp"

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "tunnel/keys.hpp"

namespace veyra::tunnel {
namespace {

std::string keyText(char fill) { return codec::base64Encode(std::string(32, fill)); }
wg::Key keyBytes(char fill) {
  wg::Key k;
  k.fill(static_cast<std::uint8_t>(fill));
  return k;
}
// The parse result is dereferenced unchecked, so the text must be a valid CIDR.
util::IpNet cidr(const char* text) { return *util::IpNet::parseCidr(text); }

// The first peer has an endpoint and asks for keepalive, the second has neither, so one conversion
// covers the optional fields both set and unset.
WGConf validConf() {
  WGConf conf;
  conf.Interface.PrivateKey = keyText('p');
  conf.Interface.Addresses = {"100.100.100.1/16"};
  conf.Interface.ListenPort = 51920;
  conf.Peers = {
      PeerConf{keyText('a'), "127.0.0.1:51820", {"100.100.7.23/32", "192.168.10.0/24"}, true},
      PeerConf{keyText('b'), "", {"100.100.7.24/32"}, false},
  };
  return conf;
}

TEST(ConvertConfig, TranslatesEveryField) {
  WGConf conf = validConf();
  auto got = ConvertConfig(&conf);
  ASSERT_TRUE(got) << got.error().message();

  wg::DeviceConfig want;
  want.privateKey = keyBytes('p');
  want.listenPort = 51920;
  want.replacePeers = true;
  wg::PeerConfig first;
  first.publicKey = keyBytes('a');
  first.endpoint = wg::UdpEndpoint{util::IpAddr::v4(127, 0, 0, 1), 51820};
  // The peer's boolean becomes a fixed interval: true gives 20 s, false leaves the optional empty.
  first.persistentKeepaliveInterval = std::chrono::seconds(20);
  first.replaceAllowedIps = true;
  first.allowedIps = {cidr("100.100.7.23/32"), cidr("192.168.10.0/24")};
  wg::PeerConfig second;
  second.publicKey = keyBytes('b');
  second.replaceAllowedIps = true;
  second.allowedIps = {cidr("100.100.7.24/32")};
  want.peers = {first, second};
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(got->firewallMark);
  EXPECT_FALSE(got->peers[1].endpoint);
  EXPECT_FALSE(got->peers[1].persistentKeepaliveInterval);
}

// BadPeerKey cuts 4 of the 44 Base64 characters: the 40 left are ten groups, 30 bytes less one for
// the padding, hence size 29.
TEST(ConvertConfig, RejectsBadConfigurations) {
  struct Case {
    const char* name;
    void (*change)(WGConf&);
    std::string want;
  } cases[] = {
      {"NoPrivateKey", [](WGConf& c) { c.Interface.PrivateKey.clear(); }, "invalid config"},
      {"NoAddresses", [](WGConf& c) { c.Interface.Addresses.clear(); }, "invalid config"},
      {"NoListenPort", [](WGConf& c) { c.Interface.ListenPort = 0; }, "invalid config"},
      {"PortOutOfRange", [](WGConf& c) { c.Interface.ListenPort = 70000; }, "invalid config"},
      {"BadPrivateKey", [](WGConf& c) { c.Interface.PrivateKey = "short"; },
       "failed to parse base64-encoded key: illegal base64 data"},
      {"BadPeerKey", [](WGConf& c) { c.Peers[1].PublicKey = keyText('x').substr(4); },
       "incorrect key size: 29"},
      {"SameNetworkInTwoPeers",
       [](WGConf& c) {
         // Neither list repeats itself here, so the check has to span peers.
         c.Peers[0].AllowedIPs.push_back("10.1.0.0/24");
         c.Peers[1].AllowedIPs.push_back("10.1.0.0/24");
       },
       "地址冲突"},
      {"SameNetworkTwiceInOnePeer",
       [](WGConf& c) { c.Peers[1].AllowedIPs.push_back("100.100.7.24/32"); }, "地址冲突"},
      {"BadCidr", [](WGConf& c) { c.Peers[1].AllowedIPs = {"10.1.0.0"}; },
       "invalid CIDR address: 10.1.0.0"},
      {"EndpointWithoutPort", [](WGConf& c) { c.Peers[0].Endpoint = "127.0.0.1"; },
       "address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case so that changes do not add up.
    WGConf conf = validConf();
    c.change(conf);
    auto got = ConvertConfig(&conf);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  auto nil = ConvertConfig(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "nil config");
}

TEST(ConvertConfig, OnlyIdenticalTextsConflict) {
  WGConf conf = validConf();
  conf.Peers[0].AllowedIPs.push_back("10.1.0.0/24");
  conf.Peers[1].AllowedIPs.push_back("10.1.0.1/24");  // same network, other text
  auto got = ConvertConfig(&conf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->peers[0].allowedIps.back(), got->peers[1].allowedIps.back());
}

TEST(ConvertPeerConfig, NoDuplicateCheckAndKeepaliveOnRequest) {
  // The repeated network would make ConvertConfig fail; here both copies stay in the result.
  PeerConf peer{keyText('c'), "", {"10.1.0.0/24", "10.1.0.0/24"}, true};
  auto got = ConvertPeerConfig(peer);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->publicKey, keyBytes('c'));
  EXPECT_EQ(got->allowedIps.size(), 2u);
  EXPECT_EQ(got->persistentKeepaliveInterval, std::chrono::seconds(20));
  EXPECT_TRUE(got->replaceAllowedIps);
  EXPECT_FALSE(got->endpoint);
  EXPECT_FALSE(got->remove);
  EXPECT_FALSE(got->updateOnly);
  EXPECT_FALSE(got->presharedKey);
}

TEST(ResolveUdp4, ParsesAndResolvesEndpoints) {
  auto literal = resolveUdp4("[192.0.2.7]:51820");
  ASSERT_TRUE(literal) << literal.error().message();
  EXPECT_EQ(*literal, (wg::UdpEndpoint{util::IpAddr::v4(192, 0, 2, 7), 51820}));

  // Goes through name lookup, so the machine must map localhost to 127.0.0.1.
  auto named = resolveUdp4("localhost:9");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->address, util::IpAddr::v4(127, 0, 0, 1));
  EXPECT_EQ(named->port, 9);

  struct Case {
    const char* endpoint;
    const char* wantPrefix;
  } failures[] = {
      {"192.0.2.7:65536", "address 192.0.2.7:65536: invalid port"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {":80", "address :80: missing host in address"},
      {"[::1]:80", "lookup ::1: "},  // IPv6 only: no IPv4 address to use
  };
  for (const auto& c : failures) {
    auto got = resolveUdp4(c.endpoint);
    ASSERT_FALSE(got) << c.endpoint;
    // Only the start is compared, which leaves the text after "lookup ::1: " open.
    EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << got.error().message();
  }
}

}  // namespace
}  // namespace veyra::tunnel
