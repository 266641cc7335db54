#include "cluster/heartbeat_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "codec/seal.hpp"

namespace veyra::cluster {
namespace {

const std::string kCode = "abcdefghijklmnopqrstuvwxyz";

ServerStatus statusWithCode(const std::string& code) {
  ServerStatus s;
  s.Online = true;
  s.ServerSecurityCode = code;
  s.ClusterId = 2;
  s.ClusterIP = "10.0.0.2";
  s.RegistryServers = {{2, "10.0.0.2"}};
  return s;
}

// Verifies who can open a heartbeat: only a holder of the same code, and
// not someone who seals with the data key alone (the old form), whatever
// code they put inside.
TEST(HeartbeatWire, OnlyTheSameCodeOpensAHeartbeat) {
  struct Case {
    const char* what;
    std::string datagram;
    bool opens;
  };
  const Case cases[] = {
      {"same code", *sealHeartbeat(statusWithCode(kCode), kCode), true},
      {"another network's code", *sealHeartbeat(statusWithCode("zyxwvutsrqponmlkjihgfedcba"), "zyxwvutsrqponmlkjihgfedcba"), false},
      {"data key, right code inside", *codec::EncodeData(statusWithCode(kCode)), false},
      {"our key, another code inside", *sealHeartbeat(statusWithCode("other"), kCode), false},
      {"truncated", sealHeartbeat(statusWithCode(kCode), kCode)->substr(0, 16), false},
  };
  for (const auto& c : cases) {
    ServerStatus out;
    auto st = openHeartbeat(c.datagram, kCode, out);
    EXPECT_EQ(static_cast<bool>(st), c.opens) << c.what;
    if (c.opens) {
      EXPECT_EQ(out.ClusterIP, "10.0.0.2");
    } else {
      EXPECT_EQ(out.ClusterId, 0) << c.what << ": nothing of it may be used";
    }
  }
}

// A status at every cap but the online list, with the longest texts its
// fields take.
ServerStatus fullStatus() {
  ServerStatus s = statusWithCode(kCode);
  s.Uuid = std::string(32, 'f');
  s.ClusterId = std::numeric_limits<std::int64_t>::max();
  s.ClusterIP = "255.255.255.255";
  s.AdvertiseAddress = "some-long-host-name.example.internal:51920";
  s.ConfigLogNum = std::numeric_limits<std::int64_t>::max();
  s.PublicKey = std::string(44, 'A');
  s.TunnelStatus = "restarting";
  s.TunnelIP = "100.100.100.254";
  s.Weight = std::numeric_limits<std::int64_t>::max();
  s.System.OS = "linux";
  s.System.Kernel = std::string(64, 'k');
  s.System.Arch = "x86_64";
  for (int d = 0; d < 8; ++d) s.System.DiskInfos.push_back({std::string(64, '/'), "99999 G", "99999 G", "100.00 %"});
  s.RegistryServers.clear();
  for (std::size_t i = 0; i < kRegistryMaxEntries + 10; ++i) {
    s.RegistryServers.push_back({std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(i),
                                 "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"});
  }
  s.RegistryServers.push_back({s.ClusterId - static_cast<std::int64_t>(kRegistryMaxEntries) - 20, "10.0.0.9"});
  s.ClusterId = s.RegistryServers.back().ClusterId;  // its own entry comes last
  return s;
}

std::vector<OnlinePeer> peers(std::size_t n) {
  std::vector<OnlinePeer> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string key = std::to_string(i);
    key = std::string(43 - key.size(), 'B') + key + "=";
    out.push_back({key, "100.100." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32"});
  }
  return out;
}

// Verifies that the sealed heartbeat stays within what this build sends
// (and any receiver reads whole) whatever the number of online peers, and
// that the list's count and digest travel even when its entries do not.
TEST(HeartbeatWire, HeartbeatSizeIsBoundedWhateverThePeerCount) {
  for (std::size_t n : {std::size_t{0}, kHeartbeatInlinePeersMax, std::size_t{40}, std::size_t{10000}}) {
    ServerStatus s = fullStatus();
    s.OnlinePeers = peers(n);
    const ServerStatus a = announced(s);
    EXPECT_EQ(a.OnlinePeerCount, static_cast<std::int64_t>(n)) << n;
    EXPECT_EQ(a.OnlinePeerDigest, onlinePeersDigest(s.OnlinePeers)) << n;
    EXPECT_EQ(a.OnlinePeers.size(), n <= kHeartbeatInlinePeersMax ? n : 0) << n;
    EXPECT_EQ(peersOutOfLine(a), n > kHeartbeatInlinePeersMax) << n;
    ASSERT_EQ(a.RegistryServers.size(), kRegistryMaxEntries);
    EXPECT_EQ(a.RegistryServers.front().ClusterIP, "10.0.0.9");  // the sender's own entry is kept
    auto sealed = sealHeartbeat(a, kCode);
    ASSERT_TRUE(sealed);
    EXPECT_LE(sealed->size(), kHeartbeatSendMax) << n;
  }
}

// Verifies that the digest names the set of peers: the same in any order,
// another when one entry differs, is added or is removed.
TEST(HeartbeatWire, DigestNamesTheSetOfPeers) {
  const auto base = peers(40);
  auto reversed = base;
  std::reverse(reversed.begin(), reversed.end());
  auto moved = base;
  moved[7].TunnelAddress = "100.100.9.9/32";
  auto shorter = base;
  shorter.pop_back();
  const auto d = onlinePeersDigest(base);
  EXPECT_EQ(onlinePeersDigest(reversed), d);
  EXPECT_NE(onlinePeersDigest(moved), d);
  EXPECT_NE(onlinePeersDigest(shorter), d);
  EXPECT_NE(onlinePeersDigest(peers(41)), d);
  EXPECT_NE(onlinePeersDigest({}), "");
  // An older build's status carries no digest: its list is whole.
  ServerStatus old;
  old.OnlinePeers = peers(3);
  EXPECT_FALSE(peersOutOfLine(old));
}

TEST(HeartbeatWire, RegistryMergeCaps) {
  auto entries = [](std::int64_t from, std::size_t n) {
    std::vector<RegistryServerInfo> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({from + static_cast<std::int64_t>(i), "10.1.0." + std::to_string(i + 1)});
    return out;
  };
  struct Case {
    const char* what;
    std::size_t localSize;
    std::vector<RegistryServerInfo> offered;
    std::size_t added, overCap, overBatch, invalid;
    bool tooLong;
  };
  const Case cases[] = {
      {"known ids only", 3, entries(1, 3), 0, 0, 0, 0, false},
      {"a few new ones", 3, entries(1, 6), 3, 0, 0, 0, false},
      {"more than one heartbeat may add", 3, entries(1, 20), kRegistryAdditionsPerHeartbeat, 0,
       17 - kRegistryAdditionsPerHeartbeat, 0, false},
      {"local list nearly full", kRegistryMaxEntries - 2, entries(100, 5), 2, 3, 0, 0, false},
      {"list too long to announce", 1, entries(100, kRegistryMaxEntries + 1), 0, 0, 0, 0, true},
      {"id 0, negative id, no address", 1, {{0, "10.0.0.1"}, {-4, "10.0.0.2"}, {9, "not an ip"}, {10, "10.0.0.3"}},
       1, 0, 0, 3, false},
  };
  for (const auto& c : cases) {
    auto local = entries(1, c.localSize);
    auto m = mergeRegistry(local, c.offered);
    EXPECT_EQ(m.added, c.added) << c.what;
    EXPECT_EQ(m.overCap, c.overCap) << c.what;
    EXPECT_EQ(m.overBatch, c.overBatch) << c.what;
    EXPECT_EQ(m.invalid, c.invalid) << c.what;
    EXPECT_EQ(m.listTooLong, c.tooLong) << c.what;
    EXPECT_EQ(local.size(), c.localSize + c.added) << c.what;
    EXPECT_LE(local.size(), kRegistryMaxEntries) << c.what;
  }
}

}  // namespace
}  // namespace veyra::cluster
