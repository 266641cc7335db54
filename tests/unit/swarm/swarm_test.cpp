#include "swarm.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "wg/noise.hpp"

namespace veyra::bench {
namespace {

using namespace std::chrono_literals;

// A server that reads the swarm's initiations and never answers them.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    wg::Bytes32 key{};
    wg::generatePrivateKey(key);
    identity_.privateKey = wg::SecretKey(key);
    identity_.present = wg::publicKeyOf(key, identity_.publicKey);
  }
  ~SilentServer() { ::close(fd_); }

  SwarmTarget target() const { return {identity_.publicKey, "127.0.0.1", port_}; }
  // The static keys of the initiators since the last call.
  std::set<wg::Bytes32> initiators() {
    std::set<wg::Bytes32> out;
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) return out;
      auto opened = wg::openInitiation(identity_, std::span(buffer.data(), static_cast<std::size_t>(n)));
      if (opened) out.insert(opened->remoteStatic);
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  wg::StaticIdentity identity_;
};

SwarmClient clientOf(std::size_t user, wg::Bytes32& publicKey) {
  SwarmClient c;
  wg::generatePrivateKey(c.privateKey);
  wg::clampPrivateKey(c.privateKey);
  EXPECT_TRUE(wg::publicKeyOf(c.privateKey, publicKey));
  c.user = user;
  return c;
}

// Clients the server never answers are handed out for a new login after
// the wait, each a bounded number of times, and every handout is counted.
TEST(Swarm, ClientsWithoutAnswerLogInAgainABoundedNumberOfTimes) {
  SilentServer server;
  Swarm swarm(server.target());
  ASSERT_TRUE(swarm.open());
  wg::Bytes32 pub7{}, pub8{};
  swarm.add(clientOf(7, pub7));
  swarm.add(clientOf(8, pub8));
  swarm.run(30ms);

  EXPECT_TRUE(swarm.stranded(1h, 2).empty()) << "not before the wait is over";
  EXPECT_EQ(swarm.stranded(0ms, 2), (std::vector<std::size_t>{7, 8}));
  EXPECT_TRUE(swarm.stranded(1h, 2).empty()) << "the wait starts over at each handout";
  EXPECT_EQ(swarm.stranded(0ms, 2), (std::vector<std::size_t>{7, 8}));
  EXPECT_TRUE(swarm.stranded(0ms, 2).empty()) << "two handouts each at most";
  EXPECT_EQ(swarm.figures().relogins, 4u);
}

// A new login's key replaces the client's own: its next initiation is
// made with it, the other clients keep theirs.
TEST(Swarm, ARenewedClientInitiatesWithItsNewKey) {
  SilentServer server;
  Swarm swarm(server.target());
  ASSERT_TRUE(swarm.open());
  wg::Bytes32 pub7{}, pub8{}, renewed7{};
  swarm.add(clientOf(7, pub7));
  swarm.add(clientOf(8, pub8));
  swarm.run(50ms);
  EXPECT_EQ(server.initiators(), (std::set<wg::Bytes32>{pub7, pub8}));

  swarm.renew(clientOf(7, renewed7));
  swarm.run(50ms);
  EXPECT_EQ(server.initiators(), (std::set<wg::Bytes32>{renewed7})) << "at once, the other waits for its retry";
  EXPECT_EQ(swarm.figures().clients, 2u);
}

}  // namespace
}  // namespace veyra::bench
