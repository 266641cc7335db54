/*
 * Starts one RPC server in the test process and talks to it over loopback TCP in two ways. Typed
 * calls go through a client taken from the server's own client cache, while raw connections send
 * hand-built frames, whole or broken. The fixture registers its handlers first and starts the
 * server last, so the tests can call by name at once. Tests that provoke a failure also show that
 * ordinary calls are still answered.
 */
#include "cluster/rpc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cluster/frame.hpp"
#include "cluster_fixture.hpp"

namespace veyra::cluster {
namespace {

using namespace std::chrono_literals;

using testing::kHello;
// The argument is a count, not a value to send back: 3 is answered with the strings 0, 1 and 2.
const TransferMethod<std::int64_t, std::vector<std::string>> kEcho{"Echo"};
const TransferMethod<NilStruct, std::int64_t> kDeadlineLeft{"DeadlineLeft"};

class RpcTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    // The override replaces the base setup, so it has to be called explicitly before servers are
    // made.
    ClusterTest::SetUp();
    makeServers(1, [] { return util::Result<std::vector<ServerStatus>>{}; }, RpcServerOptions{300ms});
    auto& s = *servers_[0];
    s.services.RegisterRpcFn(kHello, Handler<NilStruct, NilStruct>([](auto&, auto&, auto&) { return util::ok(); }));
    s.services.RegisterRpcFn(kEcho, Handler<std::int64_t, std::vector<std::string>>(
                                        [](const util::Context&, const std::int64_t& n, std::vector<std::string>& out) {
                                          // A count of zero or less skips the loop and leaves the
                                          // reply empty.
                                          for (std::int64_t k = 0; k < n; ++k) out.push_back(std::to_string(k));
                                          return util::ok();
                                        }));
    // Replies with the milliseconds left to the handler's deadline, -1
    // without one.
    s.services.RegisterRpcFn(kDeadlineLeft,
                             Handler<NilStruct, std::int64_t>([](const util::Context& ctx, const NilStruct&,
                                                                 std::int64_t& left) {
                               left = -1;
                               if (auto d = ctx.deadline()) {
                                 // The cast truncates to whole milliseconds, so 4999.7 ms left is
                                 // reported as 4999.
                                 left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            *d - util::Context::Clock::now())
                                            .count();
                               }
                               return util::ok();
                             }));
    // Comes after the registrations, so no call can arrive before its handler exists.
    startServers();
  }

  // Server 0 calls its own address here, so even these calls cross a real connection.
  RpcClient& client() { return *servers_[0]->clients.getTransferRpcClient(ipOf(1)); }
  // Returns the encoded bytes instead of sending them, so a test can cut them short or replace
  // part of the header.
  std::string helloFrame(std::uint64_t seq) { return encodeFrame(makeRequest(seq, "Transfer", "HelloHandle", "\x80")); }
};

TEST_F(RpcTest, CallsReturnDecodedReplies) {
  std::vector<std::string> out;
  auto st = client().call(kEcho.name, std::int64_t{3}, out, util::Context::background());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, (std::vector<std::string>{"0", "1", "2"}));
}

// An unknown method is an error reply, not a broken connection, so the next call through the same
// client must succeed.
TEST_F(RpcTest, UnknownMethodNamesItAndConnectionStaysUsable) {
  NilStruct nil;
  auto st = client().call("NoSuchMethod", NilStruct{}, nil, util::Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "can not find method NoSuchMethod");
  EXPECT_TRUE(client().call(kHello.name, NilStruct{}, nil, util::Context::background()));
}

TEST_F(RpcTest, DeadlineTravelsToTheHandler) {
  std::int64_t left = 0;
  ASSERT_TRUE(client().call(kDeadlineLeft.name, NilStruct{}, left, util::Context::background().withTimeout(5s)));
  // Up to one second may pass on the way to the handler before this fails.
  EXPECT_GT(left, 4000);
  EXPECT_LE(left, 5000);
  ASSERT_TRUE(client().call(kDeadlineLeft.name, NilStruct{}, left, util::Context::background()));
  // The first call left a value above 4000 in the variable, so -1 can have come only from the
  // second reply.
  EXPECT_EQ(left, -1);
}

// Each thread asks for a different count, 0 to 15, so a reply handed to the wrong caller shows up
// as a wrong size. For thread 0 the expected list is empty, as it was before the call, so there
// the success of the call is what counts.
TEST_F(RpcTest, ManyConcurrentCallsShareOneClient) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> out;
      if (client().call(kEcho.name, std::int64_t{t}, out, util::Context::background()) &&
          out.size() == static_cast<std::size_t>(t)) {
        ++ok;
      }
    });
  }
  // The threads hold references to the counter and the fixture, so they are joined before the
  // counter is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 16);
}

TEST_F(RpcTest, ClosedPortFailsOnceAndRedialsNextCall) {
  // A separate cache aimed at an unused port makes dialing fail, while server 0 stays reachable
  // through its own client.
  ClientCache other(*runtime_, freePort());
  NilStruct nil;
  auto st = other.getTransferRpcClient(ipOf(1))->call(kHello.name, NilStruct{}, nil, util::Context::background());
  ASSERT_FALSE(st);
  // Matches just the start of the message, because the port differs from run to run.
  EXPECT_NE(st.error().message().find("dial tcp 127.0.0.1:"), std::string::npos) << st.error().message();
  // The same client dials again rather than keeping the failure.
  EXPECT_TRUE(client().call(kHello.name, NilStruct{}, nil, util::Context::background()));
  EXPECT_FALSE(other.getTransferRpcClient(ipOf(1))->call(kHello.name, NilStruct{}, nil, util::Context::background()));
}

TEST_F(RpcTest, RefusesAddressOutsideRegistryBeforeReadingAFrame) {
  testing::RawConn stranger("127.0.0.9", ipOf(1), port_);
  // Connecting succeeds even for a refused address: the kernel completes the TCP handshake before
  // the server sees who is calling.
  ASSERT_TRUE(stranger.connected());
  EXPECT_EQ(stranger.read(1), "");
  EXPECT_TRUE(stranger.closedByPeer());

  testing::RawConn member(ipOf(1), ipOf(1), port_);
  member.send(helloFrame(4));
  std::string reply = member.read(16);
  ASSERT_EQ(reply.size(), 16u);
  // The cast matters where char is signed: there the byte 0x80 would compare as -128, not 128.
  EXPECT_EQ(static_cast<std::uint8_t>(reply[2]), 0x80);
}

TEST_F(RpcTest, GarbageOrStalledPeersAreDropped) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Keeps the first 12 of the 16 header bytes and fills the length field with ones, announcing
  // 4294967295 bytes, far above the 64 MiB frame limit.
  std::string huge = helloFrame(0).substr(0, 12) + std::string("\xff\xff\xff\xff", 4);
  // The first two inputs are wrong in content, while the last two are correct as far as they go
  // and can be dropped only for stalling. Thirty bytes are the 16-byte header and 14 bytes of
  // body.
  std::vector<Case> cases = {
      {"bad magic", "\x09garbage that never becomes a frame"},
      {"huge length", huge},
      {"half a header, then silence", helloFrame(0).substr(0, 5)},
      {"header and half a body, then silence", helloFrame(0).substr(0, 30)},
  };
  for (const auto& c : cases) {
    testing::RawConn conn(ipOf(1), ipOf(1), port_);
    conn.send(c.bytes);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.read(1), "") << c.name;
    EXPECT_TRUE(conn.closedByPeer()) << c.name;
    // Leaves wide room above the 300 ms given to the server, so a slow machine does not fail the
    // test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
  }
  // The server is still serving.
  NilStruct nil;
  EXPECT_TRUE(client().call(kHello.name, NilStruct{}, nil, util::Context::background()));
}

}  // namespace
}  // namespace veyra::cluster
