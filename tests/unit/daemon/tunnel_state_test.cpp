/*
 * Checks how a snapshot of the tunnel device becomes the report of the peers that are online.
 * tunnelStateOf is tested for which peers count as live and which address each gets, tunnelReport
 * for a device that is missing or restarting. The snapshots are built by hand and the current time
 * is passed in, so handshake ages are exact.
 */
#include "daemon/tunnel_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "codec/base64.hpp"

namespace veyra::daemon {
namespace {

using namespace std::chrono_literals;

wg::Key keyOf(std::uint8_t fill) {
  wg::Key k;
  k.fill(fill);
  return k;
}
// The report carries keys as base64 text, so expected keys are brought into that form.
std::string textOf(const wg::Key& k) {
  return codec::base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}
// Dereferences the parse result without a check, so pass only literals that are valid prefixes.
util::IpNet net(const char* cidr) { return *util::IpNet::parseCidr(cidr); }

TEST(TunnelStateOf, ReportsLivePeersWithTheirLastAddressInThePool) {
  const auto now = std::chrono::system_clock::now();
  const auto pool = net("100.100.0.0/16");
  wg::DeviceSnapshot device;
  device.publicKey = keyOf(1);

  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> handshakeAge;  // absent: never
    std::vector<const char*> allowed;
    bool reported;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"fresh client", 5s, {"100.100.7.23/32"}, true, "100.100.7.23/32"},
      {"just inside the window", 179s, {"100.100.7.24/32"}, true, "100.100.7.24/32"},
      {"at the window", 180s, {"100.100.7.25/32"}, false, ""},
      {"never shook hands", std::nullopt, {"100.100.7.26/32"}, false, ""},
      {"connector: last pool prefix wins", 1s,
       {"100.100.9.1/32", "192.168.10.0/24", "100.100.9.2/32", "10.0.0.0/8"}, true, "100.100.9.2/32"},
      {"nothing in the pool", 1s, {"192.168.10.0/24"}, true, ""},
  };
  // Gives each case its own key, apart from the device's fill of 1. The checking loop starts again
  // at 10 and counts the same way, which matches cases to peers.
  std::uint8_t fill = 10;
  for (const auto& tc : cases) {
    wg::PeerSnapshot peer;
    peer.publicKey = keyOf(fill++);
    if (tc.handshakeAge) peer.lastHandshake = now - *tc.handshakeAge;
    for (const char* a : tc.allowed) peer.allowedIps.push_back(net(a));
    device.peers.push_back(peer);
  }

  auto state = tunnelStateOf(device, pool, now);
  EXPECT_EQ(state.PublicKey, textOf(keyOf(1)));
  fill = 10;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string key = textOf(keyOf(fill++));
    auto it = std::find_if(state.OnlinePeers.begin(), state.OnlinePeers.end(),
                           [&](const cluster::OnlinePeer& p) { return p.PublicKey == key; });
    ASSERT_EQ(it != state.OnlinePeers.end(), tc.reported);
    if (tc.reported) {
      EXPECT_EQ(it->TunnelAddress, tc.address);
    }
  }
}

TEST(TunnelReport, TellsARestartingTunnelFromARunningOrStoppedOne) {
  const auto now = std::chrono::system_clock::now();
  const auto pool = net("100.100.0.0/16");
  wg::DeviceSnapshot device;
  device.publicKey = keyOf(1);
  const util::Result<tunnel::SharedSnapshot> readable = std::make_shared<const wg::DeviceSnapshot>(device);
  const util::Result<tunnel::SharedSnapshot> gone = util::fail("no such device");

  struct Case {
    const char* name;
    const util::Result<tunnel::SharedSnapshot>* device;
    bool restarting;
    bool reported;  // false: the heartbeat says "stop"
    // While restarting, the status is set with or without a readable device, but the key can come
    // only from the device.
    std::string status, key;
  } cases[] = {
      {"running", &readable, false, true, "", textOf(keyOf(1))},
      {"stopped", &gone, false, false, "", ""},
      {"restarting, old process gone", &gone, true, true, "restarting", ""},
      {"restarting, new device up", &readable, true, true, "restarting", textOf(keyOf(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tunnelReport(*c.device, pool, now, c.restarting);
    ASSERT_EQ(bool(r), c.reported);
    // The stopped case holds an error and no report to look into.
    if (!r) continue;
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->PublicKey, c.key);
  }
}

}  // namespace
}  // namespace veyra::daemon
