#include "wg/device.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "wg/cookie.hpp"
#include "wg/crypto.hpp"
#include "wg/messages.hpp"
#include "wg/noise.hpp"

namespace veyra::wg {
namespace {

using namespace std::chrono;
using testing::Bytes;
using testing::FakeClock;
using testing::MemoryNetwork;
using testing::MemoryTun;

struct Node {
  Key privateKey{}, publicKey{};
  std::shared_ptr<MemoryTun::Shared> tun = std::make_shared<MemoryTun::Shared>();
  std::unique_ptr<Device> device;
  std::uint16_t port = 0;
};

// Two devices, A (10.0.0.1) and B (10.0.0.2), over the in-memory TUN and
// UDP network with one simulated clock. A knows B's endpoint; B learns A's.
class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Node* n : {&a, &b}) {
      generatePrivateKey(n->privateKey);
      publicKeyOf(n->privateKey, n->publicKey);
      n->device = std::make_unique<Device>(std::make_unique<MemoryTun>(n->tun), net.makeBind(), clock);
      DeviceConfig c;
      c.privateKey = n->privateKey;
      c.listenPort = 0;
      ASSERT_TRUE(n->device->apply(c));
      n->port = n->device->snapshot().listenPort;
    }
    DeviceConfig ca;
    PeerConfig pb{.publicKey = b.publicKey};
    pb.endpoint = UdpEndpoint{util::IpAddr::v4(127, 0, 0, 1), b.port};
    pb.allowedIps = {*util::IpNet::parseCidr("10.0.0.2/32")};
    ca.peers = {pb};
    ASSERT_TRUE(a.device->apply(ca));
    DeviceConfig cb;
    PeerConfig pa{.publicKey = a.publicKey};
    pa.allowedIps = {*util::IpNet::parseCidr("10.0.0.1/32")};
    cb.peers = {pa};
    ASSERT_TRUE(b.device->apply(cb));
    ASSERT_TRUE(a.device->start());
    ASSERT_TRUE(b.device->start());
  }
  void TearDown() override {
    a.device.reset();
    b.device.reset();
  }

  // Sends one packet from A's side to B's and waits for it at B's TUN.
  void crossAtoB(std::string_view payload) {
    Bytes p = testing::ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, payload);
    a.tun->toDevice.push(p);
    auto got = b.tun->fromDevice.popFor(testing::kWait);
    ASSERT_TRUE(got) << "packet did not arrive";
    EXPECT_EQ(*got, p);
  }
  void advance(nanoseconds d) {
    clock->advance(d);
    a.device->runTimers();
    b.device->runTimers();
  }

  MemoryNetwork net;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Node a, b;
};

TEST_F(TwoDevices, HandshakeThenIpv4BothWays) {
  crossAtoB("ping");
  Bytes back = testing::ipv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, "pong");
  b.tun->toDevice.push(back);
  auto got = a.tun->fromDevice.popFor(testing::kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, back);

  EXPECT_EQ(net.count(kMessageInitiation), 1u);
  EXPECT_EQ(net.count(kMessageResponse), 1u);
  auto sa = a.device->snapshot();
  auto sb = b.device->snapshot();
  ASSERT_EQ(sa.peers.size(), 1u);
  ASSERT_EQ(sb.peers.size(), 1u);
  EXPECT_TRUE(sa.peers[0].lastHandshake);
  EXPECT_TRUE(sb.peers[0].lastHandshake);
  EXPECT_GT(sa.peers[0].txBytes, 0u);
  EXPECT_GT(sb.peers[0].rxBytes, 0u);
  ASSERT_TRUE(sb.peers[0].endpoint) << "B learned A's endpoint from the handshake";
  EXPECT_EQ(sb.peers[0].endpoint->port, a.port);
  EXPECT_EQ(sa.publicKey, a.publicKey);
}

TEST_F(TwoDevices, UnknownDestinationAndForeignSourceAreDropped) {
  crossAtoB("first");
  // No peer owns 10.9.9.9: nothing leaves A.
  a.tun->toDevice.push(testing::ipv4Packet({10, 0, 0, 1}, {10, 9, 9, 9}, "lost"));
  crossAtoB("read after the lost one");
  // A claims a source that B has not allowed for it: B must not deliver it.
  DeviceConfig routeAll;
  PeerConfig pb{.publicKey = b.publicKey};
  pb.allowedIps = {*util::IpNet::parseCidr("0.0.0.0/0")};
  routeAll.peers = {pb};
  ASSERT_TRUE(a.device->apply(routeAll));
  a.tun->toDevice.push(testing::ipv4Packet({10, 0, 0, 66}, {10, 0, 0, 2}, "spoofed"));
  crossAtoB("last");  // ordered per peer: "spoofed" was dropped before it
}

// Garbage from the UDP side is dropped and counted, and the session it
// aimed at keeps working.
TEST_F(TwoDevices, GarbageDatagramsAreCountedAndHarmless) {
  crossAtoB("first");
  Bytes sealed;
  for (const auto& d : net.log())
    if (d.to.port == b.port && !d.data.empty() && d.data[0] == kMessageTransport && d.data.size() > kTransportMinSize)
      sealed = d.data;
  ASSERT_FALSE(sealed.empty()) << "no data message seen";
  Bytes flipped = sealed;
  flipped.back() ^= 1;
  Bytes unknownIndex = sealed;
  unknownIndex[4] ^= 0xff;
  UdpEndpoint from{util::IpAddr::v4(127, 0, 0, 1), a.port};
  net.inject(Bytes{9, 0, 0, 0, 1, 2, 3}, from, b.port);                       // unknown type
  net.inject(Bytes(sealed.begin(), sealed.begin() + 20), from, b.port);       // truncated
  net.inject(unknownIndex, from, b.port);                                     // no such session
  net.inject(flipped, from, b.port);                                          // fails authentication
  net.inject(sealed, from, b.port);                                           // replayed
  crossAtoB("still works");  // nothing of the above reached B's TUN before it
  auto drops = b.device->drops();
  EXPECT_EQ(drops.invalidDatagrams, 3u);
  EXPECT_EQ(drops.rejectedTransport, 2u);
  EXPECT_EQ(a.device->drops().invalidDatagrams, 0u);
}

// Handshake initiations that fail authentication change nothing at B.
TEST_F(TwoDevices, BadInitiationsAreDroppedWithoutStateChange) {
  auto makeInitiation = [&](const Key& senderPrivate, std::uint32_t index) {
    StaticIdentity self;
    self.privateKey.bytes = senderPrivate;
    self.present = publicKeyOf(senderPrivate, self.publicKey);
    PeerSecrets s;
    s.remoteStatic = b.publicKey;
    s.staticStaticValid = dh(s.staticStatic.bytes, senderPrivate, b.publicKey);
    Handshake hs;
    std::array<std::uint8_t, kInitiationSize> msg{};
    EXPECT_TRUE(createInitiation(hs, self, s, index, clock->wallNow(), msg));
    CookieGenerator macs;
    macs.setRemotePublicKey(b.publicKey);
    macs.addMacs(msg, clock->now());
    return Bytes(msg.begin(), msg.end());
  };
  UdpEndpoint attacker{util::IpAddr::v4(127, 0, 0, 1), 9};
  Key stranger;
  generatePrivateKey(stranger);
  net.inject(makeInitiation(stranger, 1), attacker, b.port);  // unknown static key
  Bytes badMac = makeInitiation(a.privateKey, 2);
  badMac[initiation::kMac1] ^= 1;
  net.inject(badMac, attacker, b.port);
  Bytes truncated = makeInitiation(a.privateKey, 3);
  truncated.pop_back();
  net.inject(truncated, attacker, b.port);

  // B handles datagrams in order: once it answers a good initiation, the bad
  // ones have been seen.
  UdpEndpoint good{util::IpAddr::v4(127, 0, 0, 1), a.port};
  net.inject(makeInitiation(a.privateKey, 4), good, b.port);
  ASSERT_TRUE(net.waitCount(kMessageResponse, 1, b.port));
  EXPECT_EQ(net.count(kMessageResponse, b.port), 1u);
  EXPECT_EQ(net.count(kMessageCookieReply), 0u);
  auto peer = b.device->snapshot().peers.at(0);
  EXPECT_EQ(peer.rxBytes, kInitiationSize) << "only the good initiation counted";
  ASSERT_TRUE(peer.endpoint);
  EXPECT_EQ(peer.endpoint->port, a.port) << "bad packets never move the endpoint";
}

TEST_F(TwoDevices, ReplayedInitiationIsIgnored) {
  crossAtoB("hello");
  Bytes first;
  for (const auto& d : net.log())
    if (d.data[0] == kMessageInitiation) first = d.data;
  ASSERT_FALSE(first.empty());
  advance(seconds(1));
  net.inject(first, UdpEndpoint{util::IpAddr::v4(127, 0, 0, 1), 7}, b.port);
  crossAtoB("after replay");  // B still uses the session from the real one
  EXPECT_EQ(net.count(kMessageResponse), 1u);
  EXPECT_EQ(b.device->snapshot().peers.at(0).endpoint->port, a.port);
}

TEST_F(TwoDevices, EndpointRoamsToSourceOfAuthenticatedPackets) {
  crossAtoB("before");
  // Re-open A on another port (a NAT rebinding); B follows the new source.
  DeviceConfig c;
  c.listenPort = std::uint16_t(a.port + 100);
  ASSERT_TRUE(a.device->apply(c));
  crossAtoB("after");
  EXPECT_EQ(b.device->snapshot().peers.at(0).endpoint->port, a.port + 100);
}

TEST_F(TwoDevices, RetriesHandshakeAndGivesUp) {
  net.setFilter([](const MemoryNetwork::Datagram&) { return false; });  // B is unreachable
  a.tun->toDevice.push(testing::ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "nobody"));
  ASSERT_TRUE(net.waitCount(kMessageInitiation, 1, a.port));
  for (int i = 0; i < kMaxHandshakeAttempts; ++i) {
    advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
    ASSERT_TRUE(net.waitCount(kMessageInitiation, std::size_t(i) + 2, a.port)) << "retry " << i;
  }
  advance(kRekeyTimeout + kRekeyTimeoutJitterMax);
  advance(minutes(5));
  EXPECT_EQ(net.count(kMessageInitiation, a.port), std::size_t(kMaxHandshakeAttempts) + 1);
}

TEST_F(TwoDevices, PassiveAndPersistentKeepalives) {
  crossAtoB("data");  // B received data and has sent nothing since
  std::size_t fromB = net.count(kMessageTransport, b.port);
  advance(kKeepaliveTimeout);
  ASSERT_TRUE(net.waitCount(kMessageTransport, fromB + 1, b.port));
  auto keepalive = net.log().back();

  // Setting a persistent keepalive sends one at once, then every interval.
  std::size_t fromA = net.count(kMessageTransport, a.port);
  DeviceConfig c;
  PeerConfig pb{.publicKey = b.publicKey};
  pb.persistentKeepaliveInterval = seconds(25);
  c.peers = {pb};
  ASSERT_TRUE(a.device->apply(c));
  ASSERT_TRUE(net.waitCount(kMessageTransport, fromA + 1, a.port));
  advance(seconds(25));
  ASSERT_TRUE(net.waitCount(kMessageTransport, fromA + 2, a.port));
  EXPECT_EQ(a.device->snapshot().peers.at(0).persistentKeepaliveInterval, seconds(25));
}

TEST_F(TwoDevices, RekeysWhenSessionIsOldOnSend) {
  crossAtoB("one");
  ASSERT_EQ(net.count(kMessageInitiation, a.port), 1u);
  // The clock moves without running the timers, so only the send itself
  // can start the new handshake.
  clock->advance(kRekeyAfterTime);
  a.tun->toDevice.push(testing::ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, "old session"));
  ASSERT_TRUE(b.tun->fromDevice.popFor(testing::kWait)) << "still sent with the old session";
  ASSERT_TRUE(net.waitCount(kMessageInitiation, 2, a.port));
}

// A peer's static-static secret is derived at its first handshake, from the
// key the device holds then: a peer added before the device got its key,
// or before a key change, must still shake hands.
TEST_F(TwoDevices, PeersAddedBeforeTheKeyShakeHands) {
  for (bool keyChangedAfter : {false, true}) {
    SCOPED_TRACE(keyChangedAfter ? "key changed after the peer" : "peer added before any key");
    Node c;
    generatePrivateKey(c.privateKey);
    publicKeyOf(c.privateKey, c.publicKey);
    c.device = std::make_unique<Device>(std::make_unique<MemoryTun>(c.tun), net.makeBind(), clock);
    DeviceConfig first;
    first.listenPort = 0;
    if (keyChangedAfter) {
      Key other;
      generatePrivateKey(other);
      first.privateKey = other;
    }
    PeerConfig pa{.publicKey = a.publicKey};
    pa.allowedIps = {*util::IpNet::parseCidr("10.0.0.1/32")};
    first.peers = {pa};
    ASSERT_TRUE(c.device->apply(first));
    DeviceConfig key;
    key.privateKey = c.privateKey;
    ASSERT_TRUE(c.device->apply(key));
    c.port = c.device->snapshot().listenPort;
    ASSERT_TRUE(c.device->start());

    DeviceConfig toC;
    PeerConfig pc{.publicKey = c.publicKey, .replaceAllowedIps = true};
    pc.endpoint = UdpEndpoint{util::IpAddr::v4(127, 0, 0, 1), c.port};
    pc.allowedIps = {*util::IpNet::parseCidr("10.0.0.3/32")};
    toC.peers = {pc};
    ASSERT_TRUE(a.device->apply(toC));
    Bytes p = testing::ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 3}, "hello");
    a.tun->toDevice.push(p);
    auto got = c.tun->fromDevice.popFor(testing::kWait);
    ASSERT_TRUE(got) << "no handshake with the peer added before the key";
    EXPECT_EQ(*got, p);
    DeviceConfig drop;
    drop.peers = {PeerConfig{.publicKey = c.publicKey, .remove = true}};
    ASSERT_TRUE(a.device->apply(drop));
    c.device.reset();
  }
}

TEST_F(TwoDevices, ConfigurationChanges) {
  crossAtoB("x");
  // A private key change is applied and the public key follows it.
  Key fresh;
  generatePrivateKey(fresh);
  DeviceConfig c;
  c.privateKey = fresh;
  ASSERT_TRUE(b.device->apply(c));
  Key freshPub;
  publicKeyOf(fresh, freshPub);
  EXPECT_EQ(b.device->snapshot().publicKey, freshPub);

  // updateOnly never creates; remove and replace do what they say.
  Key unknown;
  generatePrivateKey(unknown);
  DeviceConfig u;
  u.peers = {PeerConfig{.publicKey = unknown, .updateOnly = true}};
  ASSERT_TRUE(a.device->apply(u));
  EXPECT_EQ(a.device->snapshot().peers.size(), 1u);
  DeviceConfig psk;
  PeerConfig withPsk{.publicKey = b.publicKey};
  withPsk.presharedKey = Key{1};
  psk.peers = {withPsk};
  ASSERT_TRUE(a.device->apply(psk));
  EXPECT_TRUE(a.device->snapshot().peers.at(0).presharedKey);
  withPsk.presharedKey = Key{};
  psk.peers = {withPsk};
  ASSERT_TRUE(a.device->apply(psk));
  EXPECT_FALSE(a.device->snapshot().peers.at(0).presharedKey) << "all-zero key means none";

  DeviceConfig r;
  PeerConfig re{.publicKey = b.publicKey, .replaceAllowedIps = true};
  re.allowedIps = {*util::IpNet::parseCidr("10.5.0.0/16")};
  r.peers = {re};
  ASSERT_TRUE(a.device->apply(r));
  auto ips = a.device->snapshot().peers.at(0).allowedIps;
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[0].toText(), "10.5.0.0/16");

  DeviceConfig rm;
  rm.peers = {PeerConfig{.publicKey = b.publicKey, .remove = true}};
  ASSERT_TRUE(a.device->apply(rm));
  EXPECT_TRUE(a.device->snapshot().peers.empty());

  // A port another bind holds is refused and the old port kept.
  DeviceConfig busy;
  busy.listenPort = b.port;
  EXPECT_FALSE(a.device->apply(busy));
  EXPECT_EQ(a.device->snapshot().listenPort, a.port);
}

}  // namespace
}  // namespace veyra::wg
