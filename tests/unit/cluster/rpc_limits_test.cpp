// The RPC server under hostile or broken peers: code that throws, bodies
// announced but never sent, replies never read, too many connections, a
// moment without descriptors, and a peer that never answers a call.
#include "cluster/rpc.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "cluster/frame.hpp"
#include "cluster_fixture.hpp"
#include "log/logger.hpp"

namespace veyra::cluster {
namespace {

using namespace std::chrono_literals;

using testing::kHello;

// Resident memory of this process (server and test alike), in bytes.
std::size_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::string helloFrame(std::uint64_t seq) { return encodeFrame(makeRequest(seq, "Transfer", "HelloHandle", "\x80")); }

// Sends a hello on `conn` and reads its 16-byte reply header.
bool answersHello(testing::RawConn& conn) {
  conn.send(helloFrame(1));
  std::string reply = conn.read(16);
  return reply.size() == 16 && static_cast<std::uint8_t>(reply[2]) == 0x80;
}

class RpcLimitsTest : public testing::ClusterTest {
 protected:
  void start(RpcServerOptions options = RpcServerOptions{300ms}) {
    makeServers(1, [] { return util::Result<std::vector<ServerStatus>>{}; }, options);
    auto& s = *servers_[0];
    // A second registry member, so limits per address can be told apart
    // from the limit in all.
    s.record.modify([](store::cServer& c) { c.RegistryServers.push_back({2, ipOf(2)}); });
    s.services.RegisterRpcFn(kHello, Handler<NilStruct, NilStruct>([](auto&, auto&, auto&) { return util::ok(); }));
    startServers();
  }
  RpcClient& client() { return *servers_[0]->clients.getTransferRpcClient(ipOf(1)); }
  bool helloWorks() {
    NilStruct nil;
    return client().call(kHello.name, NilStruct{}, nil, util::Context::background().withTimeout(5s)).has_value();
  }
};

// Verifies the exception barrier: whatever a handler or plug-in throws
// becomes an error reply naming the method, one log line without the
// offending bytes, and the next call on the same connection succeeds.
TEST_F(RpcLimitsTest, ThrowingCodeAnswersWithAnErrorAndTheServerGoesOn) {
  const std::string logPath = (root_ / "veyra.log").string();
  ASSERT_TRUE(logs::openLogFile(logPath));
  makeServers(1, [] { return util::Result<std::vector<ServerStatus>>{}; });
  auto& s = *servers_[0];
  s.services.RegisterRpcFn(kHello, Handler<NilStruct, NilStruct>([](auto&, auto&, auto&) { return util::ok(); }));
  s.services.RegisterRpcFn(TransferMethod<NilStruct, NilStruct>{"ThrowsStd"},
                           Handler<NilStruct, NilStruct>([](auto&, auto&, auto&) -> util::Status {
                             throw std::runtime_error("invalid text \xff\xfe in argument");
                           }));
  s.services.RegisterRpcFn(TransferMethod<NilStruct, NilStruct>{"ThrowsOther"},
                           Handler<NilStruct, NilStruct>([](auto&, auto&, auto&) -> util::Status { throw 42; }));
  s.services.RegisterRpcFn(TransferMethod<NilStruct, NilStruct>{"PluginThrows"},
                           Handler<NilStruct, NilStruct>([](auto&, auto&, auto&) { return util::ok(); }));
  s.services.addPostCall([](const CallInfo& call) -> util::Status {
    if (call.method == "PluginThrows") throw std::length_error("plug-in \xff");
    return call.handlerResult;
  });
  startServers();

  for (std::string method : {"ThrowsStd", "ThrowsOther", "PluginThrows"}) {
    SCOPED_TRACE(method);
    NilStruct nil;
    auto st = client().call(method, NilStruct{}, nil, util::Context::background().withTimeout(5s));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "internal error in Transfer." + method);
    EXPECT_TRUE(helloWorks());
  }
  logs::closeLogFile();
  std::ifstream in(logPath);
  std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("RPC Transfer.ThrowsStd failed: invalid text ?? in argument"), std::string::npos) << log;
  EXPECT_NE(log.find("RPC Transfer.ThrowsOther failed: unknown exception"), std::string::npos) << log;
  EXPECT_EQ(log.find('\xff'), std::string::npos);
}

// Verifies that a body is read as it arrives: headers announcing 64 MiB
// followed by a few bytes cost no memory, and each such peer is dropped
// once the frame-read time is up.
TEST_F(RpcLimitsTest, AnnouncedButUnsentBodiesCostNoMemory) {
  start();
  std::string header = helloFrame(0).substr(0, 12);
  for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((kMaxFrameLength >> shift) & 0xff));
  const std::size_t before = residentBytes();
  std::vector<std::unique_ptr<testing::RawConn>> peers;
  for (int k = 0; k < 8; ++k) {
    peers.push_back(std::make_unique<testing::RawConn>(ipOf(1), ipOf(1), port_));
    peers.back()->send(header + std::string(100, 'x'));
  }
  std::this_thread::sleep_for(100ms);
  const std::size_t grown = residentBytes() - std::min(before, residentBytes());
  std::printf("resident growth with 8 announced 64 MiB bodies: %zu KiB\n", grown / 1024);
  EXPECT_LT(grown, 16u << 20);  // eight allocated bodies would be 512 MiB
  for (auto& p : peers) {
    EXPECT_EQ(p->read(1), "");
    EXPECT_TRUE(p->closedByPeer());
  }
  EXPECT_TRUE(helloWorks());
}

// Verifies back-pressure: a peer that pipelines 150,000 requests and never
// reads a reply stops being read once its queue is full, so the server's
// memory stays put; its replies are all still there when it reads.
TEST_F(RpcLimitsTest, UnreadRepliesStopTheReader) {
  start();
  testing::RawConn peer(ipOf(1), ipOf(1), port_);
  timeval tv{0, 300'000};
  ::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string batch;
  for (int k = 0; k < 1000; ++k) batch += helloFrame(static_cast<std::uint64_t>(k));
  const std::size_t frameSize = batch.size() / 1000;

  const std::size_t before = residentBytes();
  std::size_t sent = 0;
  for (int round = 0; round < 150; ++round) {
    std::size_t off = 0;
    while (off < batch.size()) {
      ssize_t n = ::send(peer.fd(), batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    sent += off;
    if (off < batch.size()) break;  // the server stopped reading and the buffers are full
  }
  std::this_thread::sleep_for(200ms);
  const std::size_t grown = residentBytes() - std::min(before, residentBytes());
  std::printf("sent %zu of 150000 requests unread; resident growth %zu KiB\n", sent / frameSize, grown / 1024);
  EXPECT_LT(grown, 8u << 20);  // unbounded, the replies alone grow it by over 20 MiB
  // Others are served meanwhile, and the stalled peer gets its replies in
  // order once it reads.
  EXPECT_TRUE(helloWorks());
  std::string first = peer.read(3 * 16);
  ASSERT_EQ(first.size(), 48u);
  EXPECT_EQ(static_cast<std::uint8_t>(first[2]), 0x80);
}

// Verifies the connection limits: per address first, then in all; a slot
// comes back when its connection closes.
TEST_F(RpcLimitsTest, ConnectionsAreCappedPerAddressAndInAll) {
  RpcServerOptions o{300ms};
  o.maxConnectionsPerAddress = 2;
  o.maxConnections = 3;
  start(o);
  auto conn = [&](int from) { return std::make_unique<testing::RawConn>(ipOf(from), ipOf(1), port_); };
  auto a1 = conn(1), a2 = conn(1);
  EXPECT_TRUE(answersHello(*a1));
  EXPECT_TRUE(answersHello(*a2));
  auto a3 = conn(1);
  EXPECT_EQ(a3->read(1), "");  // third from one address
  EXPECT_TRUE(a3->closedByPeer());
  auto b1 = conn(2);
  EXPECT_TRUE(answersHello(*b1));
  auto b2 = conn(2);
  EXPECT_EQ(b2->read(1), "");  // fourth in all
  EXPECT_TRUE(b2->closedByPeer());

  a1.reset();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    auto again = conn(1);
    served = answersHello(*again);
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// Verifies that running out of descriptors for a moment pauses the accept
// loop instead of ending it: the connection that arrived meanwhile is
// served once descriptors are back, and so are later ones.
TEST_F(RpcLimitsTest, AcceptSurvivesRunningOutOfDescriptors) {
  start();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor number as the limit: no new one can be made.
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port_);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  std::this_thread::sleep_for(300ms);  // accept fails with EMFILE meanwhile
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);

  std::string frame = helloFrame(7);
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char reply[16];
  EXPECT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), 16);
  ::close(fd);
  EXPECT_TRUE(helloWorks());
}

// Verifies that a call without a deadline still ends when the peer never
// answers (here a listener that accepts nothing).
TEST_F(RpcLimitsTest, CallWithoutDeadlineEndsByTheDefault) {
  start();
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);

  ClientCache cache(*runtime_, ntohs(a.sin_port), 200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = cache.getTransferRpcClient(ipOf(1))->callRaw(kHello.name, "\x80", util::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rpc call timed out after 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(silent);
}

}  // namespace
}  // namespace veyra::cluster
