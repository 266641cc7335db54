/*
 * Follows the list of peers the server wants on its device from the moment a change is made until
 * the list is put back on a device. Online, EditRuntimePeer, Offline and DelRunTimePeer change the
 * device and record the outcome in the tunnel's DesiredPeers. The holder learns endpoints and
 * handshake times through observe and hands a DesiredPeersRecord to the callback given to
 * setPersist, either at each change or together with the next observation. SaveDesiredPeers and
 * LoadDesiredPeers keep that record in the database, restore filters it by age, and
 * ReapplyDesiredPeers sends the peers to the device in a single change.
 */
#include "tunnel/desired_peers.hpp"
#include "tunnel/device_index.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "fake_device.hpp"
#include "store/sysconf.hpp"
#include "temp_database.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/peers.hpp"
#include "tunnel/reapply.hpp"
#include "util/context.hpp"
#include "wg/uapi.hpp"

namespace veyra::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeSeams;

using testing::b64;
using testing::keyOf;

PeerConf peer(std::uint8_t fill, std::vector<std::string> ips, std::string endpoint = "") {
  PeerConf p;
  p.PublicKey = b64(fill);
  p.AllowedIPs = std::move(ips);
  p.Endpoint = std::move(endpoint);
  return p;
}

// Keeps the order of the list, so comparisons with it also check the order in which peers were
// added.
std::vector<std::string> keysOf(const std::vector<DesiredPeer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.Peer.PublicKey);
  return out;
}

// Every peer change of peers.hpp, whoever makes it (login, reconciliation,
// replicated operations), lands in the tunnel's holder.
class PeerChangesTest : public ::testing::Test {
 protected:
  FakeSeams seams;
};

TEST_F(PeerChangesTest, OnlineEditOfflineAreRecorded) {
  ASSERT_TRUE(Online(seams.tunnel, peer(0xaa, {"100.100.3.4/32"})));
  ASSERT_TRUE(Online(seams.tunnel, peer(0xbb, {"100.100.9.1/32"}, "10.0.0.7:51820")));
  EXPECT_EQ(keysOf(seams.tunnel.desiredPeers().snapshot()), (std::vector{b64(0xaa), b64(0xbb)}));

  ASSERT_TRUE(EditRuntimePeer(seams.tunnel, b64(0xbb), false, {"192.168.10.0/24"}));
  // The same edit again must succeed and leave one copy of the network, as the next line checks.
  ASSERT_TRUE(EditRuntimePeer(seams.tunnel, b64(0xbb), false, {"192.168.10.0/24"}));
  EXPECT_EQ(seams.tunnel.desiredPeers().snapshot()[1].Peer.AllowedIPs, (std::vector<std::string>{"100.100.9.1/32", "192.168.10.0/24"}));
  // With true the listed networks are taken away. The one removed here is the one just added, so
  // the peer ends with the network from its login and its endpoint untouched.
  ASSERT_TRUE(EditRuntimePeer(seams.tunnel, b64(0xbb), true, {"100.100.9.1/32"}));
  EXPECT_EQ(seams.tunnel.desiredPeers().snapshot()[1].Peer.AllowedIPs, (std::vector<std::string>{"100.100.9.1/32"}));
  EXPECT_EQ(seams.tunnel.desiredPeers().snapshot()[1].Peer.Endpoint, "10.0.0.7:51820");

  ASSERT_TRUE(Offline(seams.tunnel, b64(0xaa)));
  EXPECT_EQ(keysOf(seams.tunnel.desiredPeers().snapshot()), (std::vector{b64(0xbb)}));
  ASSERT_TRUE(DelRunTimePeer(seams.tunnel, b64(0xbb)));
  EXPECT_TRUE(seams.tunnel.desiredPeers().snapshot().empty());
}

TEST_F(PeerChangesTest, RefusedChangesAreNotWantedButRemovalsAlwaysAre) {
  // FakeDevice records the attempt but applies nothing while setError is set, so device and holder
  // must both stay without the peer.
  seams.device->setError = util::Error("device replied errno=28", 28);
  ASSERT_FALSE(Online(seams.tunnel, peer(0xaa, {"100.100.3.4/32"})));
  EXPECT_TRUE(seams.tunnel.desiredPeers().snapshot().empty()) << "a peer the device refused is not wanted";
  seams.device->setError.reset();

  ASSERT_TRUE(Online(seams.tunnel, peer(0xaa, {"100.100.3.4/32"})));
  // The edit of an unknown key still reports success, so the return value does not tell whether a
  // peer was changed.
  ASSERT_TRUE(EditRuntimePeer(seams.tunnel, b64(0xcc), false, {"10.0.0.0/8"}));
  EXPECT_EQ(keysOf(seams.tunnel.desiredPeers().snapshot()), (std::vector{b64(0xaa)})) << "an edit does not create a peer";

  // A login kicking an earlier session while the tunnel is being restarted:
  // the device cannot be read, but the old key must not come back with it.
  seams.device->getError = util::Error("gone");
  seams.tunnel.deviceIndex().invalidate();  // as a restart does
  // Offline returns the read error, yet the key has already left the wanted list. A caller that
  // sees the failure must not conclude that the peer is still wanted.
  EXPECT_FALSE(Offline(seams.tunnel, b64(0xaa)));
  EXPECT_TRUE(seams.tunnel.desiredPeers().snapshot().empty());
}

TEST(DesiredPeers, ObserveLearnsEndpointsAndPersistsOnlyWhatMatters) {
  std::int64_t now = 1'700'000'000;
  // The clock is fixed for the whole test; only the handshake times passed to observe move.
  DesiredPeers holder([&] { return now; });
  int saves = 0;
  holder.setPersist([&](const DesiredPeersRecord&) { ++saves; });
  holder.put(peer(0xaa, {"100.100.3.4/32"}));
  ASSERT_EQ(saves, 1);

  // Reports one device reading with the wanted peer at the given handshake time and endpoint, plus
  // a peer the holder was never given, which must not enter the list.
  auto seen = [&](std::int64_t at, const char* endpoint) {
    wg::DeviceSnapshot d;
    wg::PeerSnapshot p;
    p.publicKey = keyOf(0xaa);
    p.endpoint = wg::parseEndpoint(endpoint);
    p.lastHandshake = std::chrono::system_clock::time_point(std::chrono::seconds(at));
    d.peers.push_back(p);
    wg::PeerSnapshot stranger;
    stranger.publicKey = keyOf(0xee);
    d.peers.push_back(stranger);
    holder.observe(d);
  };
  // The stored time moves with each save. The first handshake stores now + 5, so now + 64 is 59 s
  // later and is not written, while now + 65 reaches 60 s and is. A new endpoint is written at
  // once, here after a single second, because a restore depends on it.
  struct Step {
    const char* name;
    std::int64_t handshakeAt;
    const char* endpoint;
    int savesAfter;
  } steps[] = {
      {"first handshake: the endpoint is news", now + 5, "10.0.0.2:51820", 2},
      {"59 s later, same endpoint", now + 64, "10.0.0.2:51820", 2},
      {"60 s after the stored time", now + 65, "10.0.0.2:51820", 3},
      {"roamed", now + 66, "10.0.0.3:40000", 4},
      {"an older handshake changes nothing", now, "10.0.0.3:40000", 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    seen(s.handshakeAt, s.endpoint);
    EXPECT_EQ(saves, s.savesAfter);
  }
  auto all = holder.snapshot();
  ASSERT_EQ(all.size(), 1u) << "a peer the server did not add is not adopted";
  EXPECT_EQ(all[0].Peer.Endpoint, "10.0.0.3:40000");
  // The last step reported an older handshake, and the stored time must not go backwards.
  EXPECT_EQ(all[0].LastSeen, now + 66);

  // Reconciliation adds the same key to a device being restored, without an
  // endpoint: the restore must still be able to reach it first.
  holder.put(peer(0xaa, {"100.100.3.4/32"}));
  // A put without an endpoint keeps the learned one instead of clearing it.
  EXPECT_EQ(holder.snapshot()[0].Peer.Endpoint, "10.0.0.3:40000");
  holder.put(peer(0xaa, {"100.100.3.4/32"}, "10.0.0.4:1"));
  EXPECT_EQ(holder.snapshot()[0].Peer.Endpoint, "10.0.0.4:1") << "a configured endpoint wins";
}

// Changes made while a write is under way ride on its next round instead
// of queueing a write each; a change the write leaves behind goes with the
// next observation, and nothing is lost.
TEST(DesiredPeers, ChangesDuringAWriteAreCoalesced) {
  DesiredPeers holder([] { return std::int64_t{1'700'000'000}; });
  std::vector<std::size_t> written;  // peers in each write
  std::function<void()> duringWrite;
  holder.setPersist([&](const DesiredPeersRecord& r) {
    written.push_back(r.Peers.size());
    // The hook is moved out before it runs, so it fires once and may install a successor without
    // destroying the closure that is executing. It calls put from inside the persist callback on
    // the same thread, so the holder must not keep a lock that put needs while it calls back.
    if (auto f = std::exchange(duringWrite, nullptr)) f();
  });
  // Three changes land during the first write (as other logins would):
  // one more round takes all three.
  duringWrite = [&] {
    for (std::uint8_t k : {0xb1, 0xb2, 0xb3}) holder.put(peer(k, {"100.100.3.9/32"}));
  };
  holder.put(peer(0xaa, {"100.100.3.4/32"}));
  // The first write carries only 0xaa. The three keys added meanwhile start no write of their own,
  // and a second round takes all four peers.
  EXPECT_EQ(written, (std::vector<std::size_t>{1, 4}));

  // A change during the last round allowed is left for the observation.
  written.clear();
  // The nested hook makes a change in both rounds. The put of 0xbf writes 5 peers, 0xc0 arrives
  // during that write and makes the second round 6, and 0xc1 arrives during the second round. No
  // third round follows, so the seventh peer waits for observe.
  duringWrite = [&] {
    duringWrite = [&] { holder.put(peer(0xc1, {"100.100.3.10/32"})); };
    holder.put(peer(0xc0, {"100.100.3.11/32"}));
  };
  holder.put(peer(0xbf, {"100.100.3.12/32"}));
  EXPECT_EQ(written, (std::vector<std::size_t>{5, 6}));
  // An empty snapshot is enough to flush what is pending, and it does not remove wanted peers that
  // the device fails to list.
  holder.observe(wg::DeviceSnapshot{});
  EXPECT_EQ(written, (std::vector<std::size_t>{5, 6, 7}));
  holder.observe(wg::DeviceSnapshot{});
  EXPECT_EQ(written.size(), 3u) << "nothing left to write";
}

// The daemon's way: changes wait for the observation (every 3 s) or the
// final save, and then go out together in one write.
TEST(DesiredPeers, WritesWithObservationLeaveChangesToIt) {
  DesiredPeers holder([] { return std::int64_t{1'700'000'000}; });
  std::vector<std::vector<std::string>> written;  // keys in each write
  holder.setPersist([&](const DesiredPeersRecord& r) { written.push_back(keysOf(r.Peers)); },
                    DesiredPeers::Writes::WithObservation);
  holder.put(peer(0xaa, {"100.100.3.4/32"}));
  // The overload for a vector adds several peers in one call.
  holder.put(std::vector{peer(0xbb, {"100.100.3.5/32"}), peer(0xcc, {"100.100.3.6/32"})});
  holder.editAllowed(b64(0xbb), false, {"10.1.0.0/16"});
  holder.erase(b64(0xcc));
  EXPECT_TRUE(written.empty()) << "no change writes by itself";

  holder.observe(wg::DeviceSnapshot{});
  // 0xcc was added and erased between two observations, so it never reaches the store.
  EXPECT_EQ(written, (std::vector<std::vector<std::string>>{{b64(0xaa), b64(0xbb)}}));
  holder.observe(wg::DeviceSnapshot{});
  EXPECT_EQ(written.size(), 1u) << "nothing left to write";

  holder.erase(b64(0xaa));
  holder.erase(b64(0xee));  // never wanted: nothing changes
  // Writes the pending change without waiting for an observation and clears it, so the observation
  // that follows has nothing to do.
  holder.persistNow();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written.back(), (std::vector<std::string>{b64(0xbb)}));
  holder.observe(wg::DeviceSnapshot{});
  EXPECT_EQ(written.size(), 2u) << "the final save took the change";
}

TEST(DesiredPeers, RestoreKeepsOnlyPeersSeenWithinTheWindow) {
  const std::int64_t now = 1'700'000'000;
  DesiredPeers holder([&] { return now; });
  DesiredPeersRecord stored;
  // The window is exclusive at its far end: 179 s ago is kept, 180 s ago is dropped. A LastSeen of
  // 0 counts as never seen, and the default-constructed entry is dropped although its time is
  // current.
  stored.Peers = {{peer(0xa1, {"100.100.1.1/32"}), now - 10},
                  {peer(0xa2, {"100.100.1.2/32"}), now - 179},
                  {peer(0xa3, {"100.100.1.3/32"}), now - 180},
                  {peer(0xa4, {"100.100.1.4/32"}), 0},
                  {PeerConf{}, now}};
  int saves = 0;
  holder.setPersist([&](const DesiredPeersRecord&) { ++saves; });
  holder.restore(stored, 180s);
  EXPECT_EQ(keysOf(holder.snapshot()), (std::vector{b64(0xa1), b64(0xa2)}));
  // Restoring reads back what is already stored, so it must not trigger a write.
  EXPECT_EQ(saves, 0);
}

TEST(DesiredPeers, StoredSealedAndReadBack) {
  test_support::TempDatabase temp;
  ASSERT_TRUE(temp.ready());
  DesiredPeersRecord record;
  record.Peers = {{peer(0xaa, {"100.100.3.4/32", "192.168.10.0/24"}, "10.0.0.2:51820"), 1'700'000'000}};
  ASSERT_TRUE(SaveDesiredPeers(temp.db(), record));
  auto back = LoadDesiredPeers(temp.db());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, record);

  // Reads the stored value without LoadDesiredPeers and looks for an endpoint and an allowed
  // address that went into the record.
  auto raw = store::loadSealed(temp.db(), kDesiredPeersKey);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("10.0.0.2"), std::string::npos) << "stored in the clear";
  EXPECT_EQ(raw->find("100.100.3.4"), std::string::npos) << "stored in the clear";

  test_support::TempDatabase empty;
  // A database without a saved record gives an empty list rather than an error, so a first start
  // needs no special case.
  auto none = LoadDesiredPeers(empty.db());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Peers.empty());
}

TEST(ReapplyDesiredPeers, PutsEveryPeerBackInOneChangeWithItsRoutes) {
  FakeSeams seams;
  // Each entry has LastSeen 0, which restore would drop; ReapplyDesiredPeers does not filter by
  // age and takes the list as given.
  std::vector<DesiredPeer> wanted = {
      {peer(0xaa, {"100.100.3.4/32"}, "10.0.0.2:51820"), 0},             // client seen before
      {peer(0xbb, {"100.100.3.5/32"}), 0},                               // never shook hands
      {peer(0xcc, {"100.100.9.1/32", "192.168.10.0/24"}, "10.0.0.9:51820"), 0},  // connector
      {peer(0xdd, {"not a network"}), 0},
  };
  std::vector<std::string> graced;
  auto nudge = ReapplyDesiredPeers(seams.tunnel, wanted, [&](const std::string& key) { graced.push_back(key); });
  ASSERT_TRUE(nudge) << nudge.error().message();

  ASSERT_EQ(seams.device->sets.size(), 1u);
  // With replacePeers set, the device would lose the peers that are not in this list.
  EXPECT_FALSE(seams.device->sets[0].replacePeers);
  EXPECT_EQ(seams.device->sets[0].peers.size(), 3u) << "the unreadable peer is left out";
  EXPECT_EQ(seams.device->events, (std::vector<std::string>{"set", "ip -4 route add 192.168.10.0/24 dev vy"}));
  // The callback runs for the peers that were sent, with or without an endpoint, and not for the
  // one left out.
  EXPECT_EQ(graced, (std::vector{b64(0xaa), b64(0xbb), b64(0xcc)}));
  ASSERT_EQ(nudge->size(), 2u) << "only peers with an endpoint can be reached first";
  EXPECT_EQ((*nudge)[0].toText(), "100.100.3.4");
  // The connector is represented by its first allowed address, not by the network behind it.
  EXPECT_EQ((*nudge)[1].toText(), "100.100.9.1");

  seams.device->setError = util::Error("device replied errno=5", 5);
  // The callback may be null. The device's own message stays in the error, behind a fixed prefix.
  auto refused = ReapplyDesiredPeers(seams.tunnel, wanted, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "重新应用节点错误：device replied errno=5");
}

}  // namespace
}  // namespace veyra::tunnel
