/*
 * Runs CheckPeers against a fake tunnel device and a temporary database and checks which peers,
 * allowed addresses and routes a pass leaves behind. The fixture points ReconcileSources at state
 * that a test edits directly: device peers, node and connector rows, the other servers' online
 * lists, the waiting list and the clocks. A test prepares these, runs one or more passes, then
 * reads the peers from the device and the route commands from its event log. The device keeps its
 * state between passes, so repeated passes build on each other. The live window setting is tested
 * on its own at the end.
 */
#include "reconcile/reconcile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "cluster/membership.hpp"
#include "store/dao.hpp"
#include "tunnel/fake_device.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/temp_database.hpp"
#include "tunnel/wg_config.hpp"
#include "util/context.hpp"

namespace veyra::reconcile {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::FakeSeams;

using tunnel::testing::b64;
using tunnel::testing::keyOf;
// Dereferences the parse result unchecked, so pass only literals that are valid CIDR texts.
util::IpNet net(const char* text) { return *util::IpNet::parseCidr(text); }

// A fixed start keeps handshake ages exact to the second, which the tests at the edge of a time
// limit need.
const WallClock::time_point kT0 = WallClock::from_time_t(1'800'000'000);

// A fake clock for the device's handshakes and one for the waiting list,
// moved together; a cluster view of the other servers' online peers.
class ReconcileTest : public ::testing::Test {
 protected:
  // The callbacks read the fixture's members when a pass calls them, so a test can change servers,
  // onlineError or the clocks later without wiring anything again.
  void SetUp() override {
    ASSERT_TRUE(temp.ready());
    sources.db = &temp.db();
    sources.tunnel = &seams.tunnel;
    sources.now = [this] { return wallNow; };
    sources.onlineServers = [this]() -> util::Result<std::vector<cluster::ServerStatus>> {
      if (onlineError) return util::fail(*onlineError);
      return servers;
    };
    sources.isWaitingUserOnline = [this](const std::string& key) { return waiting.contains(key); };
  }

  // Handshake ages follow the wall clock and the waiting list follows the steady one. Moving only
  // one of them would age a peer without letting its login expire, or the reverse.
  void advance(std::chrono::seconds d) {
    wallNow += d;
    steadyNow += d;
  }

  // A device peer that last shook hands `age` ago (never when nullopt).
  void onDevice(std::uint8_t fill, std::vector<util::IpNet> ips, std::optional<std::chrono::seconds> age) {
    wg::PeerSnapshot p;
    p.publicKey = keyOf(fill);
    p.allowedIps = std::move(ips);
    // The age counts from the present fake time, so a later advance() adds to it.
    if (age) p.lastHandshake = wallNow - *age;
    seams.device->state.peers.push_back(std::move(p));
  }

  // Appends a new server entry on every call. Two calls with the same clusterId give two entries
  // of one peer each, not one entry with two peers.
  void onlineAt(std::int64_t clusterId, std::uint8_t fill, std::string tunnelAddress) {
    cluster::ServerStatus s;
    s.ClusterId = clusterId;
    s.OnlinePeers.push_back({b64(fill), std::move(tunnelAddress)});
    servers.push_back(std::move(s));
  }

  // proxyNet is the stored text of the column: a JSON array of networks, or empty for a node that
  // carries none.
  void addNode(std::uint8_t fill, const std::string& tunnel, const std::string& type, const std::string& proxyNet,
               const std::string& endpoint = "") {
    store::Node n{tunnel, type, b64(fill), "sealed-" + tunnel, endpoint, proxyNet};
    auto st = temp.db().withConnection(util::Context::background(), [&](store::Connection& c) -> util::Status {
      auto id = store::insert(c, store::tables::node, store::Changes<store::Node>::all(n));
      if (!id) return util::fail(id.error());
      return util::ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }

  // A connector takes two rows that share the tunnel address: the node row holds the key and the
  // networks, the connector row holds the weight.
  void addConnector(std::uint8_t fill, const std::string& tunnel, const std::string& proxyNet, std::int64_t weight) {
    addNode(fill, tunnel, "connector", proxyNet);
    store::Connector c;
    c.Id = "c" + std::to_string(fill);
    c.Name = c.Id;
    c.TunnelAddress = tunnel;
    c.Weight = weight;
    auto st = temp.db().withConnection(util::Context::background(), [&](store::Connection& conn) -> util::Status {
      auto id = store::insert(conn, store::tables::connector, store::Changes<store::Connector>::all(c));
      if (!id) return util::fail(id.error());
      return util::ok();
    });
    ASSERT_TRUE(st) << st.error().message();
  }

  // Points into the device's peer vector, which a pass or onDevice() may reallocate. Look the peer
  // up again after either.
  const wg::PeerSnapshot* peer(std::uint8_t fill) {
    for (const auto& p : seams.device->state.peers)
      if (p.publicKey == keyOf(fill)) return &p;
    return nullptr;
  }

  // Keeps only the events that start with "ip ", in the order they ran. The log grows over the
  // whole test, so a test with several cases clears it between them.
  std::vector<std::string> routeCommands() {
    std::vector<std::string> out;
    for (const auto& e : seams.device->events)
      if (e.starts_with("ip ")) out.push_back(e);
    return out;
  }

  FakeSeams seams;
  tunnel::test_support::TempDatabase temp;
  WallClock::time_point wallNow = kT0;
  cluster::SteadyClock::time_point steadyNow{};
  // Reads steadyNow at each call, so advance() also ages keys that are already waiting.
  cluster::WaitingList waiting{[this] { return steadyNow; }};
  std::vector<cluster::ServerStatus> servers;
  std::optional<util::Error> onlineError;
  ReconcileSources sources;
};

TEST_F(ReconcileTest, ClientOnlineAtAnotherServerIsAddedWithOnlyItsTunnelAddress) {
  onlineAt(2, 0xc1, "100.100.7.7/32");
  auto st = CheckPeers(sources);
  ASSERT_TRUE(st) << st.error().message();

  const auto* p = peer(0xc1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->allowedIps, std::vector{net("100.100.7.7/32")});
  EXPECT_FALSE(p->endpoint) << "the client's endpoint is at the other server";
  // The address lies in the secure network itself, so a client peer brings no route command of its
  // own.
  EXPECT_TRUE(routeCommands().empty());
}

// A server that took a range as a user's address installed the user's peer
// with it and reports it: copied here, the user could send from every
// address of the range, administrators' included. Only single addresses go.
TEST_F(ReconcileTest, AClientReportedWithARangeIsNotCopied) {
  onlineAt(2, 0xc1, "100.100.0.0/16");
  onlineAt(2, 0xc2, "100.100.9.0/31");
  onlineAt(3, 0xc3, "100.100.7.8/32");
  // A range is passed over without an error, even a /31 of just two addresses. The pass succeeds
  // and still reaches the good client at server 3.
  auto st = CheckPeers(sources);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(peer(0xc1), nullptr);
  EXPECT_EQ(peer(0xc2), nullptr);
  ASSERT_NE(peer(0xc3), nullptr);
  EXPECT_EQ(peer(0xc3)->allowedIps, std::vector{net("100.100.7.8/32")});
}

// Which report and which key win when the online lists disagree. Keys of
// 0x10 and 0xd0 bytes sort one way as bytes and the other way in Base64
// ("EBAQ..." after "0NDQ..."): clients go on in Base64 order.
TEST_F(ReconcileTest, OnlineListsThatDisagreeAreSettledTheSameWayEveryPass) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, const char*>> atServer2, atServer3;
    std::uint8_t added;
    const char* address;
    std::uint8_t refused;  // 0: none
  } cases[] = {
      {"one client at two servers: the later server's address", {{0xc1, "100.100.7.1/32"}},
       {{0xc1, "100.100.7.2/32"}}, 0xc1, "100.100.7.2/32", 0},
      {"two clients asking for one address: the first Base64 key", {{0x10, "100.100.7.9/32"}},
       {{0xd0, "100.100.7.9/32"}}, 0xd0, "100.100.7.9/32", 0x10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device and the online lists outlive a case, so both are emptied; a peer left by the
    // first case would otherwise be taken for a result of the second.
    seams.device->state.peers.clear();
    servers.clear();
    for (auto [id, list] : {std::pair{2, &c.atServer2}, std::pair{3, &c.atServer3}}) {
      cluster::ServerStatus s;
      s.ClusterId = id;
      for (const auto& [fill, address] : *list) s.OnlinePeers.push_back({b64(fill), address});
      servers.push_back(std::move(s));
    }
    auto st = CheckPeers(sources);
    // One key reported twice is no conflict and the pass succeeds. Two keys for one address are,
    // so that pass returns an error although the winner has been added.
    EXPECT_EQ(static_cast<bool>(st), c.refused == 0);
    const auto* p = peer(c.added);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->allowedIps, std::vector{net(c.address)});
    if (c.refused) {
      EXPECT_EQ(peer(c.refused), nullptr);
    }
  }
}

// An enrolled node that another server reports as its client goes on as
// that client, with no node endpoint.
TEST_F(ReconcileTest, NodeOnlineElsewhereAsAClientGoesOnAsThatClient) {
  addNode(0xd1, "100.100.9.1/32", "node", "", "192.0.2.10:51820");
  // The report carries the same key as the node row. Without it the row alone would give the peer
  // its endpoint, as EnrolledNodeIsAddedWithItsEndpointAndTunnelAddress shows.
  onlineAt(2, 0xd1, "100.100.9.1/32");
  ASSERT_TRUE(CheckPeers(sources));
  const auto* p = peer(0xd1);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->endpoint);
}

// A pass adds a bounded number of clients online elsewhere and the next
// passes the rest; enrolled nodes are never held back by the bound.
TEST_F(ReconcileTest, ClientsOnlineElsewhereAreAddedABoundedNumberPerPass) {
  sources.maxClientAdditions = 2;
  for (std::uint8_t fill = 0xc1; fill <= 0xc5; ++fill)
    onlineAt(2, fill, "100.100.7." + std::to_string(fill) + "/32");
  addNode(0xd1, "100.100.9.1/32", "node", "");
  auto countClients = [&] {
    return std::count_if(seams.device->state.peers.begin(), seams.device->state.peers.end(),
                         [](const wg::PeerSnapshot& p) { return p.publicKey != keyOf(0xd1); });
  };
  // With five clients and a bound of two, the passes add 2, 2, 1 and 0. Clients added earlier are
  // already on the device and use up nothing of the next pass's bound.
  for (long expected : {2, 4, 5, 5}) {
    ASSERT_TRUE(CheckPeers(sources));
    EXPECT_EQ(countClients(), expected);
    EXPECT_NE(peer(0xd1), nullptr) << "the node is added in the first pass";
  }
}

TEST_F(ReconcileTest, LoggedInClientStaysWhileWaitingThenGoesWithoutHandshake) {
  // Without any handshake the peer already counts as quiet, so only its place in the waiting list
  // can keep it.
  onDevice(0xc1, {net("100.100.7.7/32")}, std::nullopt);
  waiting.add(b64(0xc1));

  advance(14s);
  ASSERT_TRUE(CheckPeers(sources));
  EXPECT_NE(peer(0xc1), nullptr) << "14 s after login the first handshake may still come";

  // This makes 15 s in total. The waiting time ends at exactly 15 s, not after it.
  advance(1s);
  ASSERT_TRUE(CheckPeers(sources));
  EXPECT_EQ(peer(0xc1), nullptr) << "15 s without handshake and nobody reports it online";
}

// A handshake counts as live while its age is below 180 s, so 179 s stays and 180 s goes. The 500
// s case is quiet by that measure and stays only because server 2 reports the key.
TEST_F(ReconcileTest, QuietClientsAreRemovedOnlyWhenNoServerHasThem) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> handshakeAge;
    bool onlineElsewhere;
    bool stays;
  } cases[] = {
      {"handshake 179 s ago", 179s, false, true},
      {"handshake 180 s ago", 180s, false, false},
      {"never shook hands", std::nullopt, false, false},
      {"quiet here, online at server 2", 500s, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seams.device->state.peers.clear();
    servers.clear();
    onDevice(0xc1, {net("100.100.7.7/32")}, c.handshakeAge);
    if (c.onlineElsewhere) onlineAt(2, 0xc1, "100.100.7.7/32");
    auto st = CheckPeers(sources);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(peer(0xc1) != nullptr, c.stays);
  }
}

TEST_F(ReconcileTest, EnrolledNodeIsAddedWithItsEndpointAndTunnelAddress) {
  addNode(0xd1, "100.100.9.1/32", "node", "", "192.0.2.10:51820");
  ASSERT_TRUE(CheckPeers(sources));
  const auto* p = peer(0xd1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->allowedIps, std::vector{net("100.100.9.1/32")});
  ASSERT_TRUE(p->endpoint);
}

// At 900 s the node is far beyond the live window, yet being enrolled protects it. The empty sets
// list shows that the pass did not even rewrite the peer with the same values.
TEST_F(ReconcileTest, QuietNodeThatIsNoConnectorIsLeftAlone) {
  addNode(0xd1, "100.100.9.1/32", "node", "");
  onDevice(0xd1, {net("100.100.9.1/32")}, 900s);
  ASSERT_TRUE(CheckPeers(sources));
  EXPECT_NE(peer(0xd1), nullptr);
  EXPECT_TRUE(seams.device->sets.empty());
}

TEST_F(ReconcileTest, QuietConnectorLosesItsNetworkAndRoute) {
  addConnector(0xa1, "100.100.8.1/32", R"(["10.8.0.0/16"])", 1);
  // 200 s is past the 180 s window, so the connector is quiet although it still holds its network.
  onDevice(0xa1, {net("100.100.8.1/32"), net("10.8.0.0/16")}, 200s);

  ASSERT_TRUE(CheckPeers(sources));
  ASSERT_NE(peer(0xa1), nullptr) << "a node peer is cut back, never removed";
  EXPECT_EQ(peer(0xa1)->allowedIps, std::vector{net("100.100.8.1/32")});
  EXPECT_EQ(routeCommands(), std::vector<std::string>{"ip -4 route del 10.8.0.0/16"});
}

// Both connectors are live and neither has the network yet, so the weight alone decides. Equal
// weights fall back to the order of the keys, and a weight of 0 takes a connector out of the
// choice, even when nobody else is left.
TEST_F(ReconcileTest, UncarriedNetworkGoesToTheLiveConnectorOfHighestWeight) {
  struct Case {
    const char* name;
    std::int64_t weightA;  // key 0xa1, first in node-map order
    std::int64_t weightB;  // key 0xb1
    std::optional<std::uint8_t> winner;
  } cases[] = {
      {"higher weight wins", 1, 5, 0xb1},
      {"higher weight wins, listed first", 5, 1, 0xa1},
      {"equal weights: first in order", 3, 3, 0xa1},
      {"weight 0 never carries", 0, 0, std::nullopt},
      {"weight 0 loses to any positive weight", 0, 1, 0xb1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel::test_support::TempDatabase db;
    ASSERT_TRUE(db.ready());
    // Each case needs its own rows, so the sources are pointed at a database that lives only for
    // this round. No pass may run after the round ends until sources.db is set again.
    sources.db = &db.db();
    auto addTo = [&](std::uint8_t fill, const char* tunnel, std::int64_t weight) {
      store::Node n{tunnel, "connector", b64(fill), std::string("sealed-") + tunnel, "", R"(["10.8.1.7/16"])"};
      store::Connector row;
      row.Id = "c" + std::to_string(fill);
      row.Name = row.Id;
      row.TunnelAddress = tunnel;
      row.Weight = weight;
      ASSERT_TRUE(db.db().withConnection(util::Context::background(), [&](store::Connection& conn) -> util::Status {
        if (auto r = store::insert(conn, store::tables::node, store::Changes<store::Node>::all(n)); !r)
          return util::fail(r.error());
        if (auto r = store::insert(conn, store::tables::connector, store::Changes<store::Connector>::all(row)); !r)
          return util::fail(r.error());
        return util::ok();
      }));
    };
    addTo(0xa1, "100.100.8.1/32", c.weightA);
    addTo(0xb1, "100.100.8.2/32", c.weightB);
    seams.device->state.peers.clear();
    // Without this the route commands of earlier cases would be counted in this one.
    seams.device->events.clear();
    onDevice(0xa1, {net("100.100.8.1/32")}, 10s);
    onDevice(0xb1, {net("100.100.8.2/32")}, 10s);

    auto st = CheckPeers(sources);
    ASSERT_TRUE(st) << st.error().message();
    for (std::uint8_t fill : {std::uint8_t{0xa1}, std::uint8_t{0xb1}}) {
      const auto& ips = peer(fill)->allowedIps;
      bool carries = std::find(ips.begin(), ips.end(), net("10.8.0.0/16")) != ips.end();
      // An empty winner equals no fill, so in that case both connectors must be without the
      // network.
      EXPECT_EQ(carries, c.winner == fill) << "connector " << int(fill);
    }
    EXPECT_EQ(routeCommands(), c.winner ? std::vector<std::string>{"ip -4 route add 10.8.0.0/16 dev vy"}
                                        : std::vector<std::string>{});
  }
}

// Networks stored by a server that did not refuse them: one covering a
// registry server's cluster address would route that server into the
// tunnel, one inside the secure network would take members' addresses.
TEST_F(ReconcileTest, NetworksCoveringAServerOrTheSecureNetworkAreNeverHandedOut) {
  sources.clusterAddresses = [] { return std::vector<std::string>{"10.77.0.1", "10.77.0.3"}; };
  addConnector(0xa1, "100.100.8.1/32", R"(["10.77.0.3/32", "100.100.5.0/24", "10.0.0.0/8", "10.8.0.0/16"])", 5);
  onDevice(0xa1, {net("100.100.8.1/32")}, 10s);

  ASSERT_TRUE(CheckPeers(sources));
  EXPECT_EQ(peer(0xa1)->allowedIps, (std::vector{net("100.100.8.1/32"), net("10.8.0.0/16")}));
  EXPECT_EQ(routeCommands(), std::vector<std::string>{"ip -4 route add 10.8.0.0/16 dev vy"});
}

// Weight is considered only for a network that no live connector carries. The second connector
// weighs 9 against 1 and still gets nothing, which keeps traffic from jumping between connectors
// while the current one works.
TEST_F(ReconcileTest, CarriedNetworkStaysWithItsLiveConnector) {
  addConnector(0xa1, "100.100.8.1/32", R"(["10.8.0.0/16"])", 1);
  addConnector(0xb1, "100.100.8.2/32", R"(["10.8.0.0/16"])", 9);
  onDevice(0xa1, {net("100.100.8.1/32"), net("10.8.0.0/16")}, 10s);
  onDevice(0xb1, {net("100.100.8.2/32")}, 10s);

  ASSERT_TRUE(CheckPeers(sources));
  EXPECT_EQ(peer(0xb1)->allowedIps, std::vector{net("100.100.8.2/32")});
  EXPECT_TRUE(seams.device->sets.empty());
}

TEST_F(ReconcileTest, NetworkMovesOnceItsConnectorWentQuiet) {
  addConnector(0xa1, "100.100.8.1/32", R"(["10.8.0.0/16"])", 5);
  addConnector(0xb1, "100.100.8.2/32", R"(["10.8.0.0/16"])", 1);
  onDevice(0xa1, {net("100.100.8.1/32"), net("10.8.0.0/16")}, 10s);
  onDevice(0xb1, {net("100.100.8.2/32")}, 10s);
  // Index 1 is the second onDevice() call. The time lies ahead of the clock for now; after the
  // advance of 175 s it is 5 s old, so b is live when the pass runs.
  seams.device->state.peers[1].lastHandshake = kT0 + 170s;  // b keeps shaking hands

  advance(175s);  // a's handshake is now 185 s old
  ASSERT_TRUE(CheckPeers(sources));
  EXPECT_EQ(peer(0xa1)->allowedIps, std::vector{net("100.100.8.1/32")});
  EXPECT_EQ(peer(0xb1)->allowedIps, (std::vector{net("100.100.8.2/32"), net("10.8.0.0/16")}));
  // The order matters: the old route goes before the new one is added, because both are for the
  // same destination. The network moves to the lighter connector, since the heavier one is quiet.
  EXPECT_EQ(routeCommands(),
            (std::vector<std::string>{"ip -4 route del 10.8.0.0/16", "ip -4 route add 10.8.0.0/16 dev vy"}));
}

// Each block clears the error it set, so the next one fails for its own reason only.
TEST_F(ReconcileTest, FailuresEndThePass) {
  {
    SCOPED_TRACE("device not running");
    seams.device->getError = util::Error("no such device");
    auto st = CheckPeers(sources);
    ASSERT_FALSE(st);
    // A device error is replaced by one fixed message, whereas the error of the online list below
    // is passed on unchanged.
    EXPECT_EQ(st.error().message(), "安全网络未运行");
    seams.device->getError.reset();
  }
  {
    SCOPED_TRACE("online servers unknown");
    onlineError = util::Error("cache gone");
    auto st = CheckPeers(sources);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "cache gone");
    onlineError.reset();
  }
  {
    SCOPED_TRACE("online peer whose address another peer holds");
    // The holder's handshake is 5 s old, so it is live and is not removed in favour of the
    // newcomer.
    onDevice(0xc2, {net("100.100.7.7/32")}, 5s);
    onlineAt(2, 0xc1, "100.100.7.7/32");
    auto st = CheckPeers(sources);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "安全网络地址冲突,100.100.7.7/32已经存在");
  }
}

TEST_F(ReconcileTest, ARefusedClientKeepsNeitherNodesNorNetworksOffTheDevice) {
  onDevice(0xc2, {net("100.100.7.7/32")}, 5s);  // a stale key holding the address
  onlineAt(2, 0xc1, "100.100.7.7/32");
  addNode(0xd1, "100.100.9.1/32", "node", "", "192.0.2.10:51820");
  addConnector(0xa1, "100.100.8.1/32", R"(["10.8.0.0/16"])", 1);
  onDevice(0xa1, {net("100.100.8.1/32")}, 5s);
  // The conflict becomes the result of the pass but does not cut it short: the node is added and
  // the connector gets its network in the same pass.
  auto st = CheckPeers(sources);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "安全网络地址冲突,100.100.7.7/32已经存在");
  EXPECT_NE(peer(0xd1), nullptr) << "the node waits behind the refused client";
  const auto* connector = peer(0xa1);
  ASSERT_NE(connector, nullptr);
  EXPECT_NE(std::find(connector->allowedIps.begin(), connector->allowedIps.end(), net("10.8.0.0/16")),
            connector->allowedIps.end())
      << "the connector's network waits behind the refused client";
}

// A network that does not parse costs only itself: the rest of its row and
// of the pass is applied, and every pass reports it until the row is fixed.
TEST_F(ReconcileTest, UnparsableNodeNetworkIsReportedEveryPassAndSkippedAlone) {
  addConnector(0xa1, "100.100.8.1/32", R"(["10.8.0.0/16","10.9.0.0/33"])", 1);
  onDevice(0xa1, {net("100.100.8.1/32")}, 5s);
  onlineAt(2, 0xc1, "100.100.7.7/32");
  // The first pass already applies all that can be applied. The second shows that the error does
  // not depend on there being work left to do.
  for (int pass = 0; pass < 2; ++pass) {
    auto st = CheckPeers(sources);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "node proxy net error:10.9.0.0/33");
  }
  EXPECT_NE(peer(0xc1), nullptr) << "a client elsewhere still comes online";
  const auto* connector = peer(0xa1);
  ASSERT_NE(connector, nullptr);
  EXPECT_EQ(connector->allowedIps, (std::vector{net("100.100.8.1/32"), net("10.8.0.0/16")}))
      << "the row's good network is handed out";
}

TEST(PeerLiveWindow, ASettingCanOnlyShortenItAndNeverBelowARekeyInterval) {
  struct Case {
    const char* text;
    long long seconds;
  };
  // A positive number is held between 150 and 180, so 30 is raised and 600 lowered. Anything else
  // gives the full 180: unset, empty, zero, negative, too large to parse, or with trailing
  // characters. "16O" ends in a letter; reading just its digits would give 16 and so 150.
  const Case cases[] = {
      {nullptr, 180}, {"160", 160}, {"150", 150}, {"30", 150}, {"600", 180},
      {"0", 180},     {"-5", 180},  {"", 180},    {"16O", 180}, {"99999999999999999999", 180},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(liveWindowFromSetting(c.text).count(), c.seconds) << (c.text ? c.text : "(unset)");
  }
}

}  // namespace
}  // namespace veyra::reconcile
