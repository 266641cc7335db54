#include "tunnel/shared_read.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <thread>

#include "fake_device.hpp"
#include "tunnel/peers.hpp"

namespace veyra::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::keyOf;
using testing::net;
using testing::present;
using testing::request;

class SharedReadTest : public ::testing::Test {
 protected:
  SharedDeviceRead::Clock::time_point now{};
  SharedDeviceRead shared{1000ms, [this] { return now; }};
  int reads = 0;
  std::optional<util::Error> failWith;
  SharedDeviceRead::Read read = [this]() -> util::Result<wg::DeviceSnapshot> {
    ++reads;
    if (failWith) return util::fail(*failWith);
    wg::DeviceSnapshot d;
    d.listenPort = static_cast<std::uint16_t>(reads);  // which read it was
    return d;
  };
};

// A read is taken again only within its age bound and while this process
// changed nothing on the device since it started.
TEST_F(SharedReadTest, AReadIsSharedWithinItsAgeAndStamp) {
  struct Case {
    const char* name;
    std::chrono::milliseconds later;
    std::uint64_t stamp;
    bool shared;
  } cases[] = {
      {"at once, same stamp", 0ms, 7, true},
      {"at the age bound", 1000ms, 7, true},
      {"past the age bound", 1001ms, 7, false},
      {"after a change of the device", 10ms, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reads = 0;
    now += 1h;  // nothing of the previous case is young enough
    auto first = shared.get(read, 7);
    ASSERT_TRUE(first);
    now += c.later;
    auto second = shared.get(read, c.stamp);
    ASSERT_TRUE(second);
    EXPECT_EQ(reads, c.shared ? 1 : 2);
    EXPECT_EQ(*first == *second, c.shared);
  }
}

// A failure is not kept for the next caller: it reads again.
TEST_F(SharedReadTest, AFailedReadIsNotReused) {
  failWith = util::Error("device gone");
  EXPECT_FALSE(shared.get(read, 1));
  failWith.reset();
  auto again = shared.get(read, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(reads, 2);
}

// The heartbeat and the pass start at the same tick: the second waits for
// the first one's read instead of making its own.
TEST_F(SharedReadTest, ACallerWaitsForTheReadInFlight) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slowReads = 0;
  std::atomic<bool> started = false;
  SharedDeviceRead::Read slow = [&]() -> util::Result<wg::DeviceSnapshot> {
    ++slowReads;
    started = true;
    released.wait();
    return wg::DeviceSnapshot{};
  };
  auto first = std::async(std::launch::async, [&] { return shared.get(slow, 3); });
  while (!started) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return shared.get(slow, 3); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "it waits for the read in flight";
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(slowReads.load(), 1);
}

// A read that throws (out of memory with thousands of peers) still lets
// the caller waiting for it go, with an error.
TEST_F(SharedReadTest, AReadThatThrowsLetsItsWaitersGo) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started = false;
  SharedDeviceRead::Read throwing = [&]() -> util::Result<wg::DeviceSnapshot> {
    started = true;
    released.wait();
    throw std::bad_alloc();
  };
  auto first = std::async(std::launch::async, [&] { return shared.get(throwing, 3); });
  while (!started) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return shared.get(throwing, 3); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_THROW(first.get(), std::bad_alloc);
  EXPECT_FALSE(second.get());
}

// Through the tunnel: a peer this process adds is in the next shared read
// at once, however young the last one.
TEST(RecentDevice, SeesThisProcesssChangesAtOnce) {
  testing::FakeSeams seams;
  seams.device->state.publicKey = keyOf(0x01);
  seams.device->state.peers = {present(0xbb, {net("100.100.3.5/32")})};
  auto before = RecentDevice(seams.tunnel);
  ASSERT_TRUE(before);
  ASSERT_EQ((*before)->peers.size(), 1u);

  ASSERT_TRUE(Online(seams.tunnel, request(0xaa, {"100.100.3.4/32"})));
  auto after = RecentDevice(seams.tunnel);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->peers.size(), 2u);
}

}  // namespace
}  // namespace veyra::tunnel
