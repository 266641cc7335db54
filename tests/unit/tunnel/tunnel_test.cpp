#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include "fake_device.hpp"
#include "tunnel/peers.hpp"

// The tunnel's pool of configuration clients: the device calls of a login
// (a read, a change, a lookup) share one connection to the device instead
// of opening one each, and a client whose call failed is not lent again.
namespace veyra::tunnel {
namespace {

using testing::b64;
using testing::FakeSeams;
using testing::request;

int opens(FakeSeams& seams) {
  std::lock_guard lock(seams.device->mu);
  return seams.device->opens;
}

TEST(ConfigClientPool, ALoginsDeviceCallsShareOneClient) {
  FakeSeams seams;
  ASSERT_TRUE(Online(seams.tunnel, request(0xaa, {"100.100.3.4/32"})));
  seams.tunnel.deviceIndex().invalidate();  // the next lookup reads the device
  ASSERT_TRUE(DeviceHolding(seams.tunnel, "100.100.3.4/32"));
  ASSERT_TRUE(Offline(seams.tunnel, b64(0xaa)));
  EXPECT_GE(seams.device->sets.size(), 2u);
  EXPECT_EQ(opens(seams), 1);
}

TEST(ConfigClientPool, AClientWhoseCallFailedIsNotLentAgain) {
  FakeSeams seams;
  ASSERT_TRUE(GetDevice(seams.tunnel));
  seams.device->getError = util::Error("connection reset");
  EXPECT_FALSE(GetDevice(seams.tunnel));
  seams.device->getError.reset();
  ASSERT_TRUE(GetDevice(seams.tunnel));
  ASSERT_TRUE(GetDevice(seams.tunnel));
  EXPECT_EQ(opens(seams), 2) << "one client before the failure, one after";
}

TEST(ConfigClientPool, AClientThatCannotBeOpenedHoldsNoSlot) {
  FakeSeams seams;
  seams.device->openError = util::Error("no configuration socket");
  // More failures than there are slots: a slot kept by each would leave the
  // next call waiting for ever.
  for (std::size_t i = 0; i <= wg::kUapiReservedConnections; ++i) EXPECT_FALSE(GetDevice(seams.tunnel));
  seams.device->openError.reset();
  EXPECT_TRUE(GetDevice(seams.tunnel));
}

}  // namespace
}  // namespace veyra::tunnel
