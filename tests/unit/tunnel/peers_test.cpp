/*
 * Adds, edits and removes peers against a fake device and a scripted command runner, then checks
 * the peers left behind, the changes sent and the exact error texts. Route commands and device
 * changes land in one shared `events` list, which is how a test sees their order, while `sets`
 * keeps the content of each change. Failures are injected through the device's error fields or by
 * scripting the runner. Tests split into blocks keep one fixture throughout, so a block has to
 * clear the errors and events that would disturb the next one.
 */
#include "tunnel/peers.hpp"
#include "tunnel/device_index.hpp"

#include <gtest/gtest.h>

#include "fake_device.hpp"
#include "support/recording_process_runner.hpp"
#include "tunnel/keys.hpp"

namespace veyra::tunnel {
namespace {

using testing::FakeSeams;

using testing::b64;
using testing::keyOf;
using testing::net;
using testing::present;
using testing::request;

// The server's defaults: interface "vy", tunnel address 100.100.100.1, pool
// 100.100.0.0/16.
class PeersTest : public ::testing::Test {
 protected:
  FakeSeams seams;
  // Copies the list under the device's own mutex, so a comparison works on a stable value after
  // the lock is gone.
  std::vector<std::string> events() {
    std::lock_guard lock(seams.device->mu);
    return seams.device->events;
  }
};

TEST_F(PeersTest, OnlineAddsTheProxyRouteThenThePeer) {
  seams.device->state.peers = {present(0xbb, {net("100.100.3.5/32")})};
  auto st = Online(seams.tunnel, request(0xaa, {"100.100.3.4/32", "192.168.10.0/24"}));
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(events(), (std::vector<std::string>{"ip -4 route add 192.168.10.0/24 dev vy", "set"}));
  ASSERT_EQ(seams.device->sets.size(), 1u);
  const auto& change = seams.device->sets[0];
  EXPECT_FALSE(change.replacePeers) << "the other peers must stay";
  // With key and port unset, the change touches the peer list alone.
  EXPECT_FALSE(change.privateKey);
  EXPECT_FALSE(change.listenPort);
  ASSERT_EQ(change.peers.size(), 1u);
  EXPECT_EQ(change.peers[0].publicKey, keyOf(0xaa));
  EXPECT_EQ(change.peers[0].allowedIps, (std::vector{net("100.100.3.4/32"), net("192.168.10.0/24")}));
  // The peer 0xbb that was there before plus the new 0xaa.
  EXPECT_EQ(seams.device->state.peers.size(), 2u);
}

TEST_F(PeersTest, OnlineWithOnlyATunnelAddressAddsNoRoute) {
  ASSERT_TRUE(Online(seams.tunnel, request(0xaa, {"100.100.3.4/32"})));
  EXPECT_EQ(events(), (std::vector<std::string>{"set"}));
}

TEST_F(PeersTest, OnlineConflicts) {
  struct Case {
    const char* name;
    std::vector<wg::PeerSnapshot> onDevice;
    std::vector<std::string> requested;
    std::string error;  // empty: accepted
  } cases[] = {
      {"same key, other networks", {present(0xaa, {net("100.100.9.9/32")})}, {"100.100.3.4/32"},
       "节点" + b64(0xaa) + "已经在线"},
      {"tunnel address held by another peer", {present(0xbb, {net("100.100.3.4/32")})}, {"100.100.3.4/32"},
       "安全网络地址冲突,100.100.3.4/32已经存在"},
      {"proxy network held by another peer", {present(0xbb, {net("100.100.3.5/32"), net("192.168.10.0/24")})},
       {"100.100.3.4/32", "192.168.10.0/24"}, "安全网络地址冲突,192.168.10.0/24已经存在"},
      {"requested with host bits, held as the network", {present(0xbb, {net("192.168.10.0/24")})},
       {"100.100.3.4/32", "192.168.10.7/24"}, "安全网络地址冲突,192.168.10.0/24已经存在"},
      {"overlap without equality is no conflict", {present(0xbb, {net("10.0.0.0/8")})},
       {"100.100.3.4/32", "10.1.0.0/16"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own device, so neither peers nor events of an earlier case can decide
    // this one.
    FakeSeams local;
    local.device->state.peers = c.onDevice;
    auto st = Online(local.tunnel, request(0xaa, c.requested));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(local.device->events.empty()) << "nothing may be changed before the checks pass";
  }
}

// Verifies that a batch is checked against the device and against its own
// earlier entries, that what passes goes to the device in one change, and
// that the first refusal is returned after that.
TEST_F(PeersTest, OnlineManyAddsWhatPassesInOneChangeAndReportsTheFirstRefusal) {
  seams.device->state.peers = {present(0xbb, {net("100.100.3.5/32")})};
  // Of five requests two pass. 0xa2 wants the address 0xbb holds on the device, 0xa3 wants the one
  // 0xa1 took earlier in this batch, and 0xbb is online already. The error returned is that of
  // 0xa2, the first of the three refused.
  auto st = OnlineMany(seams.tunnel, {request(0xa1, {"100.100.3.1/32"}), request(0xa2, {"100.100.3.5/32"}),
                        request(0xa3, {"100.100.3.1/32"}), request(0xbb, {"100.100.3.9/32"}),
                        request(0xa4, {"100.100.3.4/32", "192.168.10.0/24"})});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "安全网络地址冲突,100.100.3.5/32已经存在");
  // Even for a batch the routes precede the single change; only 0xa4 brings a network outside the
  // pool.
  EXPECT_EQ(events(), (std::vector<std::string>{"ip -4 route add 192.168.10.0/24 dev vy", "set"}));
  ASSERT_EQ(seams.device->sets.size(), 1u);
  ASSERT_EQ(seams.device->sets[0].peers.size(), 2u);
  EXPECT_EQ(seams.device->sets[0].peers[0].publicKey, keyOf(0xa1));
  EXPECT_EQ(seams.device->sets[0].peers[1].publicKey, keyOf(0xa4));
  // One peer from before plus 0xa1 and 0xa4.
  EXPECT_EQ(seams.device->state.peers.size(), 3u);
}

TEST_F(PeersTest, OnlineFailures) {
  {
    SCOPED_TRACE("device unreadable");
    seams.device->getError = util::Error("no such device", ENOENT);
    auto st = Online(seams.tunnel, request(0xaa, {"100.100.3.4/32"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "系统错误，无法获取安全网络");
    // Left set, this error could make the next block fail for the wrong reason and hide whether
    // the key is checked.
    seams.device->getError.reset();
  }
  {
    SCOPED_TRACE("bad key changes nothing");
    PeerConf bad = request(0xaa, {"100.100.3.4/32"});
    bad.PublicKey = "not-a-key";
    EXPECT_FALSE(Online(seams.tunnel, bad));
    EXPECT_TRUE(events().empty());
  }
  {
    SCOPED_TRACE("route refused: the peer is not added");
    // The scripted result answers the next command. The error text then carries its exit status 2,
    // not the output line given here.
    seams.runner.recorder.script({2, "RTNETLINK answers: File exists"});
    auto st = Online(seams.tunnel, request(0xaa, {"100.100.3.4/32", "192.168.10.0/24"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "添加路由错误：添加路由192.168.10.0/24 100.100.100.1/32 vy 时错误：exit status 2");
    // The route is added before the peer, so its failure ends the call with no change sent to the
    // device.
    EXPECT_TRUE(seams.device->sets.empty());
  }
  {
    SCOPED_TRACE("device refuses the peer: the route stays");
    // Drops what the earlier blocks logged, because the comparison below covers the whole list.
    seams.device->events.clear();
    seams.device->setError = util::Error("device replied errno=28", 28);
    auto st = Online(seams.tunnel, request(0xaa, {"100.100.3.4/32", "192.168.10.0/24"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "添加节点错误：device replied errno=28");
    // A refused change is logged as "set" too. No route deletion follows it, so the route added a
    // moment before is not rolled back.
    EXPECT_EQ(events(), (std::vector<std::string>{"ip -4 route add 192.168.10.0/24 dev vy", "set"}));
  }
}

TEST_F(PeersTest, OfflineRemovesThePeerThenItsRoute) {
  seams.device->state.peers = {present(0xaa, {net("100.100.3.4/32"), net("192.168.10.0/24")}),
                               present(0xbb, {net("100.100.3.5/32")})};
  auto st = Offline(seams.tunnel, b64(0xaa));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(events(), (std::vector<std::string>{"set", "ip -4 route del 192.168.10.0/24"}));
  ASSERT_EQ(seams.device->sets.size(), 1u);
  ASSERT_EQ(seams.device->sets[0].peers.size(), 1u);
  // Removal is an ordinary change whose peer entry carries the `remove` flag; 0xbb is not
  // mentioned in it and stays.
  EXPECT_TRUE(seams.device->sets[0].peers[0].remove);
  ASSERT_EQ(seams.device->state.peers.size(), 1u);
  EXPECT_EQ(seams.device->state.peers[0].publicKey, keyOf(0xbb));
}

TEST_F(PeersTest, OfflineFailures) {
  seams.device->state.peers = {present(0xaa, {net("100.100.3.4/32"), net("192.168.10.0/24")})};
  {
    SCOPED_TRACE("unknown key");
    auto st = Offline(seams.tunnel, b64(0xcc));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "未找到该节点");
    EXPECT_TRUE(events().empty());
  }
  {
    SCOPED_TRACE("device refuses the removal: routes untouched");
    seams.device->setError = util::Error("device replied errno=5", 5);
    auto st = Offline(seams.tunnel, b64(0xaa));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "删除错误：device replied errno=5");
    EXPECT_EQ(events(), (std::vector<std::string>{"set"}));
    // Both resets matter: the next block needs a device that accepts the removal. The peer is
    // still present for it, since the refused change left the state alone.
    seams.device->setError.reset();
    seams.device->events.clear();
  }
  {
    SCOPED_TRACE("route removal fails after the peer is gone");
    seams.runner.recorder.script({2, "RTNETLINK answers: No such process"});
    auto st = Offline(seams.tunnel, b64(0xaa));
    ASSERT_FALSE(st);
    // The comparison is exact, including the two spaces after the network, where the message for
    // adding names gateway and interface.
    EXPECT_EQ(st.error().message(), "删除代理网络路由错误:删除路由192.168.10.0/24  时错误：exit status 2");
    // An error does not mean that nothing happened: the peer is already gone and is not put back
    // when its route cannot be deleted.
    EXPECT_TRUE(seams.device->state.peers.empty());
  }
  {
    SCOPED_TRACE("device unreadable, nothing known of it");
    seams.device->getError = util::Error("gone");
    // Without this the lookup could be answered from the index and never reach the failing device
    // read.
    seams.tunnel.deviceIndex().invalidate();
    auto st = Offline(seams.tunnel, b64(0xaa));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "系统错误，无法获取安全网络");
  }
}

TEST_F(PeersTest, EditRuntimePeerReplacesOrAdds) {
  seams.device->state.peers = {present(0xaa, {net("100.100.3.4/32"), net("192.168.10.0/24"), net("10.9.0.0/16")})};

  ASSERT_TRUE(EditRuntimePeer(seams.tunnel, b64(0xaa), true, {"100.100.3.4/32"}));
  EXPECT_EQ(seams.device->state.peers[0].allowedIps, (std::vector{net("100.100.3.4/32")}))
      << "replace strips every proxy network";
  const auto& change = seams.device->sets.back();
  ASSERT_EQ(change.peers.size(), 1u);
  // This flag is what keeps an edit from creating a peer, as the last edit with the unknown key
  // 0xcc shows: it succeeds and changes nothing.
  EXPECT_TRUE(change.peers[0].updateOnly);
  EXPECT_TRUE(change.peers[0].replaceAllowedIps);

  ASSERT_TRUE(EditRuntimePeer(seams.tunnel, b64(0xaa), false, {"172.16.0.0/12"}));
  EXPECT_EQ(seams.device->state.peers[0].allowedIps, (std::vector{net("100.100.3.4/32"), net("172.16.0.0/12")}));
  // Looked up again because every edit appends a change of its own.
  EXPECT_FALSE(seams.device->sets.back().peers[0].replaceAllowedIps);

  ASSERT_TRUE(EditRuntimePeer(seams.tunnel, b64(0xcc), true, {"100.100.3.9/32"}));
  EXPECT_EQ(seams.device->state.peers.size(), 1u) << "an absent peer is not created";
}

TEST_F(PeersTest, BadInputChangesNothing) {
  struct Case {
    const char* name;
    // The calls are stored and run only inside the loop, so a failure is reported under its case
    // name.
    std::function<util::Status()> call;
  } cases[] = {
      {"edit with a bad key", [this] { return EditRuntimePeer(seams.tunnel, "AAAA", true, {"100.100.3.4/32"}); }},
      {"edit with a bad network", [this] { return EditRuntimePeer(seams.tunnel, b64(0xaa), true, {"100.100.3.4/33"}); }},
      {"remove with a bad key", [this] { return DelRunTimePeer(seams.tunnel, "!!"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call());
  }
  // One check after the loop covers all three cases, since they share the fixture's device.
  EXPECT_TRUE(events().empty());
}

TEST(ParseAllowedIP, SplitsTunnelAndProxyNetworks) {
  const util::IpNet pool = cWGConfig{}.TunnelNet;
  struct Case {
    const char* name;
    std::vector<util::IpNet> in;
    std::vector<util::IpNet> tunnel;
    std::vector<util::IpNet> proxy;
    bool ok;
  } cases[] = {
      {"tunnel and proxy", {net("100.100.3.4/32"), net("192.168.10.0/24")}, {net("100.100.3.4/32")},
       {net("192.168.10.0/24")}, true},
      {"proxy with host bits, no tunnel address",
       {util::IpNet{util::IpAddr::v4(192, 168, 10, 7), util::IpNet::cidrMask(24, 32)}},
       {},
       {net("192.168.10.0/24")},
       false},
      {"wider than the pool is a proxy network", {net("100.0.0.0/8"), net("100.100.0.9/32")},
       {net("100.100.0.9/32")}, {net("100.0.0.0/8")}, true},
      {"nothing at all", {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = ParseAllowedIP(pool, c.in);
    // Both lists are checked for failing cases as well: the proxy networks are delivered even when
    // the status says that no tunnel address was found.
    EXPECT_EQ(split.tunnelNets, c.tunnel);
    EXPECT_EQ(split.proxyNets, c.proxy);
    EXPECT_EQ(split.status.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(split.status.error().message(), "no tunnel ip");
    }
  }
}

TEST_F(PeersTest, RouteLoopsStopAtTheFirstFailure) {
  {
    SCOPED_TRACE("a text that does not parse");
    auto st = AddStrRoutes(seams.tunnel, {"10.1.0.0/16", "10.2.0.0/33", "10.3.0.0/16"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "添加路由时错误：invalid CIDR address: 10.2.0.0/33");
    // The route before the bad text stays in place, and the one after it is not tried.
    EXPECT_EQ(events(), (std::vector<std::string>{"ip -4 route add 10.1.0.0/16 dev vy"}));
    seams.device->events.clear();
  }
  {
    SCOPED_TRACE("removal of a text that does not parse");
    auto st = DelStrRoutes(seams.tunnel, {"x"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "删除路由时错误：invalid CIDR address: x");
  }
  {
    SCOPED_TRACE("second route refused");
    // Results are used up in order: the first route succeeds, the second exits with 1.
    seams.runner.recorder.script({0, ""});
    seams.runner.recorder.script({1, ""});
    auto st = AddRoutes(seams.tunnel, {net("10.1.0.0/16"), net("10.2.0.0/16"), net("10.3.0.0/16")});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "添加路由10.2.0.0/16 100.100.100.1/32 vy 时错误：exit status 1");
    // The accepted and the refused command; the third network never reaches the runner.
    EXPECT_EQ(events().size(), 2u);
    seams.device->events.clear();
  }
  {
    SCOPED_TRACE("added entries carry gateway and interface");
    // Name and address are changed after the tunnel was built, so the entries must take them from
    // the configuration at the time of the call.
    seams.config.modify([](cWGConfig& c) {
      c.TunnelName = "vy7";
      c.TunnelIP = util::IpAddr::v4(100, 100, 100, 7);
    });
    auto added = AddRoutes(seams.tunnel, {net("10.1.0.0/16")});
    ASSERT_TRUE(added);
    ASSERT_EQ(added->size(), 1u);
    // The gateway is the tunnel's own address with a /32 suffix. It appears in the entry, but not
    // in the command below, which names the device only.
    EXPECT_EQ((*added)[0].GateWay, "100.100.100.7/32");
    EXPECT_EQ((*added)[0].Interface, "vy7");
    EXPECT_EQ(events(), (std::vector<std::string>{"ip -4 route add 10.1.0.0/16 dev vy7"}));
  }
}

TEST(RouteEntry, AddAndDelNeedTheirFields) {
  util::RecordingProcessRunner runner;
  RouteEntry noDev{net("10.1.0.0/16"), "", "", "", ""};
  auto st = noDev.Add(runner);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "路由条目内容不足");
  RouteEntry noDst{};
  noDst.Interface = "vy";
  EXPECT_EQ(noDst.Add(runner).error().message(), "路由条目内容不足");
  EXPECT_EQ(noDst.Del(runner).error().message(), "路由条目内容不足");
  // Incomplete entries are refused before a command is built.
  EXPECT_TRUE(runner.calls().empty());

  ASSERT_TRUE(noDev.Del(runner)) << "removal needs no interface";
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"ip", "-4", "route", "del", "10.1.0.0/16"}}));
}

}  // namespace
}  // namespace veyra::tunnel
