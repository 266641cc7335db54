/*
 * Checks the in-memory index that records which peer holds which network, so that logins and
 * removals need not read the device each time. A device reading enters through refresh, later
 * changes through applied, and invalidate forgets everything until the next reading. A stamp taken
 * before a reading lets refresh reject one that a change has overtaken. The fixture tests run this
 * through the peer functions and FakeSeams, the others call DeviceIndex directly.
 */
#include "tunnel/device_index.hpp"

#include <gtest/gtest.h>

#include "fake_device.hpp"
#include "tunnel/peers.hpp"

namespace veyra::tunnel {
namespace {

using testing::b64;
using testing::FakeSeams;
using testing::keyOf;

using testing::net;
using testing::present;
using testing::request;

// The holder of each network, as the index knows it.
std::map<std::string, wg::Key> holders(const DeviceIndex& index) {
  // Stays empty if the index is unknown; the failed expectation then tells this apart from a
  // device without peers.
  std::map<std::string, wg::Key> out;
  EXPECT_TRUE(index.read([&](const DeviceIndex::Peers& p) { out = p.holder; }));
  return out;
}

class DeviceIndexTest : public ::testing::Test {
 protected:
  FakeSeams seams;
};

// After one read, logins and removals check keys and addresses without
// reading the device again, and see each other's changes.
TEST_F(DeviceIndexTest, LoginsAndRemovalsNeedNoReadOnceTheDeviceIsKnown) {
  seams.device->state.publicKey = keyOf(0x01);
  seams.device->state.peers = {present(0xbb, {net("100.100.3.5/32")})};
  ASSERT_TRUE(GetDevice(seams.tunnel));
  // From here on any read of the device fails, so each success below must have been answered from
  // the index.
  seams.device->getError = util::Error("a read would fail");

  ASSERT_TRUE(Online(seams.tunnel, request(0xaa, {"100.100.3.4/32"})));
  // The address was taken by the login just before, which the index knows only from the applied
  // change.
  auto refused = Online(seams.tunnel, request(0xcc, {"100.100.3.4/32"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "安全网络地址冲突,100.100.3.4/32已经存在");

  auto holding = DeviceHolding(seams.tunnel, "100.100.3.5/32");
  ASSERT_TRUE(holding) << holding.error().message();
  EXPECT_EQ(holding->publicKey, keyOf(0x01));
  ASSERT_EQ(holding->peers.size(), 1u);
  EXPECT_EQ(holding->peers[0].publicKey, keyOf(0xbb));

  ASSERT_TRUE(OfflineMany(seams.tunnel, {b64(0xaa), b64(0xbb)}));
  EXPECT_TRUE(seams.device->state.peers.empty());
  EXPECT_EQ(seams.device->sets.back().peers.size(), 2u) << "one change for the batch";
  ASSERT_TRUE(Online(seams.tunnel, request(0xcc, {"100.100.3.4/32"}))) << "the address is free again";

  // A failed change may be half applied: the device is read again.
  seams.device->setError = util::Error("device replied errno=5", 5);
  EXPECT_FALSE(Online(seams.tunnel, request(0xdd, {"100.100.3.6/32"})));
  seams.device->setError.reset();
  // The device accepts changes again, but the failed one discarded the index and the read needed
  // to rebuild it still fails, so the login is refused. It succeeds once getError is cleared as
  // well.
  EXPECT_FALSE(Online(seams.tunnel, request(0xdd, {"100.100.3.6/32"})));
  seams.device->getError.reset();
  ASSERT_TRUE(Online(seams.tunnel, request(0xdd, {"100.100.3.6/32"})));
}

TEST(DeviceIndex, FollowsChangesAsTheDeviceAppliesThem) {
  DeviceIndex index;
  EXPECT_FALSE(index.holding("100.100.3.4/32")) << "unknown before the first read";
  wg::DeviceSnapshot device;
  device.peers = {present(0xaa, {net("100.100.3.4/32"), net("10.1.0.0/16")}), present(0xbb, {net("100.100.3.5/32")})};
  // No change has happened since the stamp, so the reading is accepted.
  index.refresh(device, index.stamp());

  struct Step {
    const char* name;
    wg::PeerConfig change;
    std::map<std::string, std::uint8_t> expected;  // network -> holder's fill
  };
  auto change = [](std::uint8_t fill, std::vector<util::IpNet> ips, bool replace = false, bool remove = false,
                   bool updateOnly = false) {
    wg::PeerConfig p;
    p.publicKey = keyOf(fill);
    p.allowedIps = std::move(ips);
    p.replaceAllowedIps = replace;
    p.remove = remove;
    p.updateOnly = updateOnly;
    return p;
  };
  const Step steps[] = {
      {"a network moves to the peer that names it last",
       change(0xbb, {net("10.1.0.0/16")}),
       {{"100.100.3.4/32", 0xaa}, {"100.100.3.5/32", 0xbb}, {"10.1.0.0/16", 0xbb}}},
      {"replace drops the rest", change(0xbb, {net("100.100.3.5/32")}, true),
       {{"100.100.3.4/32", 0xaa}, {"100.100.3.5/32", 0xbb}}},
      {"an update of an absent peer creates nothing", change(0xcc, {net("100.100.3.6/32")}, false, false, true),
       {{"100.100.3.4/32", 0xaa}, {"100.100.3.5/32", 0xbb}}},
      {"removal frees its networks", change(0xaa, {}, false, true), {{"100.100.3.5/32", 0xbb}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    wg::DeviceConfig c;
    c.peers = {step.change};
    index.applied(c);
    std::map<std::string, wg::Key> expected;
    for (const auto& [n, fill] : step.expected) expected[n] = keyOf(fill);
    EXPECT_EQ(holders(index), expected);
  }
}

TEST(DeviceIndex, AReadThatMayHaveMissedAChangeIsNotTaken) {
  DeviceIndex index;
  wg::DeviceSnapshot before;
  before.peers = {present(0xaa, {net("100.100.3.4/32")})};
  index.refresh(before, index.stamp());

  // Taken before the change, as a reader does before a slow device read.
  const auto stamp = index.stamp();
  wg::DeviceConfig added;
  wg::PeerConfig p;
  p.publicKey = keyOf(0xbb);
  p.allowedIps = {net("100.100.3.5/32")};
  added.peers = {p};
  index.applied(added);
  index.refresh(before, stamp);  // read before the change landed
  // Accepting the outdated reading would leave one network; two show that the index kept the
  // change.
  EXPECT_EQ(holders(index).size(), 2u);

  index.invalidate();
  EXPECT_FALSE(index.read([](const DeviceIndex::Peers&) {}));
}

}  // namespace
}  // namespace veyra::tunnel
