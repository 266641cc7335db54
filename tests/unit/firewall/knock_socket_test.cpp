// The knock server on a real loopback socket: datagrams arrive through the
// receiving thread, oversized ones are cut, stop() unblocks the read.
#include "firewall/knock_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "firewall/knock_test_support.hpp"
#include "support/recording_process_runner.hpp"

namespace veyra::firewall {
namespace {

using namespace std::chrono_literals;
using testing::KnockLog;
using testing::kCode;
using testing::message;
using testing::sealed;

// Sends `datagram` from a fresh socket of `family` bound to loopback.
bool sendTo(int family, std::uint16_t port, const std::string& datagram) {
  // The socket is not bound to a port, so the kernel picks a source port for each call and no
  // reply is awaited.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n;
  if (family == AF_INET) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    n = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    n = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  // True only means the kernel took the whole datagram. UDP reports nothing about its arrival, so
  // callers follow up with waitHandled(). A failed send leaves n at -1, which no datagram size
  // equals.
  return n == static_cast<ssize_t>(datagram.size());
}

// Waits for the receiving thread to have handled `count` datagrams (a
// generous bound; it is not a speed check).
bool waitHandled(const KnockServer& server, std::uint64_t count) {
  // At most 1000 sleeps of 5 ms, so roughly five seconds before giving up.
  for (int i = 0; i < 1000 && server.stats().handled() < count; ++i) std::this_thread::sleep_for(5ms);
  // Read again after the loop, so a count reached during the last sleep still passes.
  return server.stats().handled() >= count;
}

// Each server is a local of its test body and is destroyed before log_ and runner_, so the runner
// pointer in its options stays valid for its whole life.
class KnockSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log_.ok()); }
  KnockOptions loopback(const char* address = "127.0.0.1") {
    KnockOptions o;
    o.bindAddress = address;
    // Port 0 lets the kernel choose a free port, so tests do not collide. The real number comes
    // from server.port() after start().
    o.port = 0;
    o.runner = &runner_;
    return o;
  }
  KnockLog log_;
  util::RecordingProcessRunner runner_;
};

TEST_F(KnockSocketTest, ServesDatagramsAndSurvivesOversizedOnes) {
  KnockServer server(kCode, loopback());
  ASSERT_TRUE(server.start());
  ASSERT_NE(server.port(), 0);

  ASSERT_TRUE(sendTo(AF_INET, server.port(), std::string(4000, '\xee')));
  // A correctly sealed knock followed by 1000 extra bytes must count as undecodable rather than
  // open the port. The next knock uses another nonce seed, so the two stay distinct.
  ASSERT_TRUE(sendTo(AF_INET, server.port(), sealed(message(kCode, "tcp", 51920, 1)) + std::string(1000, 'x')));
  ASSERT_TRUE(sendTo(AF_INET, server.port(), sealed(message(kCode, "tcp", 51920, 2))));
  ASSERT_TRUE(waitHandled(server, 3));
  server.stop();

  auto stats = server.stats();
  EXPECT_EQ(stats.undecodable, 2u);
  EXPECT_EQ(stats.opened, 1u);
  EXPECT_EQ(log_.messages().back(), "open: 51920 for: 127.0.0.1 success");
  EXPECT_EQ(runner_.calls().size(), 2u);
}

// The ended read must not be counted as a datagram, a second stop() must be harmless, and a
// stopped server cannot be started again.
TEST_F(KnockSocketTest, StopEndsABlockedReadAndIsRepeatable) {
  KnockServer server(kCode, loopback());
  ASSERT_TRUE(server.start());
  std::this_thread::sleep_for(20ms);  // let the receiver block in recvfrom
  server.stop();
  server.stop();
  EXPECT_EQ(server.stats().handled(), 0u);
  EXPECT_FALSE(server.start());
}

TEST_F(KnockSocketTest, RunReturnsWhenStoppedFromAnotherThread) {
  KnockServer server(kCode, loopback());
  // Preset to a failure, so the last check passes only if run() itself returned success.
  util::Status result = util::fail("not run");
  std::thread serving([&] { result = server.run(); });
  // The port reads 0 until run() has bound its socket on the other thread, and there is nothing to
  // send to before that.
  for (int i = 0; i < 1000 && server.port() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_NE(server.port(), 0);
  ASSERT_TRUE(sendTo(AF_INET, server.port(), sealed(message(kCode, "tcp", 22, 1))));
  ASSERT_TRUE(waitHandled(server, 1));
  server.stop();
  // The join must come before reading result, which the other thread writes without a lock.
  serving.join();
  EXPECT_TRUE(result);
}

TEST_F(KnockSocketTest, BusyPortIsTheStartError) {
  KnockServer first(kCode, loopback());
  ASSERT_TRUE(first.start());
  auto o = loopback();
  o.port = first.port();
  KnockServer second(kCode, o);
  auto st = second.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "listen udp 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use");

  o.bindAddress = "not-an-address";
  EXPECT_FALSE(KnockServer(kCode, o).start());
}

// On a dual-stack socket IPv4 knocks arrive IPv4-mapped and are served;
// IPv6 ones are dropped without a log line.
TEST_F(KnockSocketTest, DualStackSocketServesOnlyIPv4Senders) {
  KnockServer server(kCode, loopback("::"));
  auto st = server.start();
  if (!st) GTEST_SKIP() << "no IPv6 here: " << st.error().message();
  // The same bytes go out over both families, IPv6 first. The IPv4 copy must still open the port,
  // so dropping the first one may leave nothing behind that refuses the second.
  const auto datagram = sealed(message(kCode, "tcp", 22, 1));
  if (!sendTo(AF_INET6, server.port(), datagram)) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_TRUE(sendTo(AF_INET, server.port(), datagram));
  // Ignored datagrams count as handled too, hence two.
  ASSERT_TRUE(waitHandled(server, 2));
  server.stop();
  EXPECT_EQ(server.stats().ignored, 1u);
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"get Knock from 127.0.0.1", "open: 22 for: 127.0.0.1 success"}));
}

}  // namespace
}  // namespace veyra::firewall
