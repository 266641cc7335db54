// Knocking end to end: the real firewall in router mode, the real knock
// server and the veyra-knock sender, across a veth pair between two network
// namespaces this process makes itself. Nothing outside them is touched;
// both vanish when the process ends. Without root or without ip, iptables
// and ipset every test is skipped.
//
//   server netns (the process, made by main)       client netns (held by an fd)
//   firewall Init + router mode
//   knock server 0.0.0.0:51919 (udp)
//   TCP listener 10.77.0.1:51920
//        vk-srv 10.77.0.1/24  <------ veth ------>  vk-cli 10.77.0.2/24
//                                                   veyra-knock, test sockets
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "firewall/firewall.hpp"
#include "firewall/knock_server.hpp"
#include "log/logger.hpp"
#include "store/server_config.hpp"
#include "store/store_fixture.hpp"
#include "support/netns.hpp"
#include "tunnel/wg_config.hpp"

namespace veyra::firewall {
namespace {

using namespace std::chrono_literals;

constexpr char kServerIP[] = "10.77.0.1";
constexpr char kClientIP[] = "10.77.0.2";
constexpr std::uint16_t kDoorPort = 51920;

std::string gSkipReason;
int gClientNs = -1;  // keeps the client namespace (and with it the veth pair) alive

using test_support::commandOutput;
using test_support::commandSucceeds;

// Runs `f` on a thread that has entered the client namespace: sockets it
// makes and programs it starts live there.
template <class F>
auto inClient(F f) {
  decltype(f()) result{};
  std::thread t([&] {
    if (::setns(gClientNs, CLONE_NEWNET) == 0) result = f();
  });
  t.join();
  return result;
}

int clientSocket(int type) {
  return inClient([type] { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); });
}

sockaddr_in serverAddress(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, kServerIP, &a.sin_addr);
  return a;
}

// A TCP handshake from the client namespace to the door port, given 1.5 s
// (a dropped SYN never gets an answer, so reachability needs a bound).
bool doorReachable() {
  int fd = clientSocket(SOCK_STREAM | SOCK_NONBLOCK);
  if (fd < 0) return false;
  auto to = serverAddress(kDoorPort);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1500) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
}

bool sendFromClient(const std::string& datagram) {
  int fd = clientSocket(SOCK_DGRAM);
  if (fd < 0) return false;
  auto to = serverAddress(kKnockPort);
  auto n = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  return n == static_cast<ssize_t>(datagram.size());
}

// veyra-knock started inside the client namespace.
util::Result<util::ProcessResult> knockTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{VEYRA_KNOCK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return inClient([&] { return util::systemProcessRunner().run(argv); });
}

// "<entry> timeout <seconds>" lines of temp_guest.
std::map<std::string, int> guests() {
  std::map<std::string, int> out;
  std::istringstream in(commandOutput({"ipset", "list", kKnockSet}));
  bool members = false;
  for (std::string line; std::getline(in, line);) {
    if (members && !line.empty()) {
      std::istringstream words(line);
      std::string entry, word;
      int timeout = -1;
      words >> entry >> word >> timeout;
      out[entry] = timeout;
    }
    if (line == "Members:") members = true;
  }
  return out;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The store's paths, the test's database and log file live in a temporary
// directory (root_), so every test starts from a fresh configuration.
class KnockEndToEnd : public store::testing::TempDatabase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDatabase::SetUp());
    logPath_ = (root_ / "veyra.log").string();
    ASSERT_TRUE(logs::openLogFile(logPath_));
    host_.db = db_.get();
    host_.record = &record_;
    host_.server = &server_;
    tunnel_.modify([](tunnel::cWGConfig& c) {
      c.TunnelName = "vy";
      c.TunnelIP = util::IpAddr::v4(100, 100, 100, 1);
    });
    host_.sysctlConf = (root_ / "sysctl.conf").string();
    std::ofstream(host_.sysctlConf) << "net.ipv4.ip_forward = 0\n";

    auto st = Init(tunnel_, host_);
    ASSERT_TRUE(st) << st.error().message();
    st = ChangeMode("router", host_);
    ASSERT_TRUE(st) << st.error().message();

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto at = serverAddress(kDoorPort);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener_, 16), 0);

    knock_ = newServiceKnockServer(code());
    st = knock_->start();
    ASSERT_TRUE(st) << st.error().message();
  }

  void TearDown() override {
    if (knock_) knock_->stop();
    if (listener_ >= 0) ::close(listener_);
    EXPECT_TRUE(Clear(host_));
    logs::closeLogFile();
    TempDatabase::TearDown();
  }

  std::vector<std::string> knockLog() const {
    std::vector<std::string> out;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("[敲门]")) continue;
      auto date = line.find(' ');
      auto time = date == std::string::npos ? date : line.find(' ', date + 1);
      if (time != std::string::npos) out.push_back(line.substr(time + 1));
    }
    return out;
  }
  bool logged(const std::string& message) const {
    auto lines = knockLog();
    return std::ranges::find(lines, message) != lines.end();
  }

  std::string code() const { return server_.snapshot().KnockSecurityCode; }

  std::string logPath_;
  Host host_;
  FirewallRecord record_;
  store::ServerConfigRecord server_;
  tunnel::WGConfigRecord tunnel_;
  int listener_ = -1;
  std::unique_ptr<KnockServer> knock_;
};

TEST_F(KnockEndToEnd, OneKnockOpensThePortForThisClientAndItsReplayIsRefused) {
  EXPECT_FALSE(doorReachable()) << "router mode must drop the SYN";

  const std::vector<std::string> knock{"--server", kServerIP, "--code", code(), "--proto", "tcp", "--port",
                                       std::to_string(kDoorPort), "--nonce", "00112233445566778899aabbccddeeff"};
  auto sent = knockTool(knock);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(sent->exitStatus, 0) << sent->output;
  EXPECT_EQ(sent->output.find(code()), std::string::npos);

  ASSERT_TRUE(eventually([&] { return knock_->stats().opened == 1; })) << ::testing::PrintToString(knockLog());
  const std::string entry = std::string(kClientIP) + ",tcp:" + std::to_string(kDoorPort);
  auto entries = guests();
  ASSERT_TRUE(entries.contains(entry)) << commandOutput({"ipset", "list", kKnockSet});
  EXPECT_GE(entries[entry], 55);
  EXPECT_LE(entries[entry], 60);
  EXPECT_TRUE(logged("open: 51920 for: 10.77.0.2 success"));

  EXPECT_TRUE(doorReachable());

  // The very same datagram again.
  sent = knockTool(knock);
  ASSERT_TRUE(sent && sent->exitStatus == 0);
  ASSERT_TRUE(eventually([&] { return knock_->stats().replays == 1; }));
  EXPECT_TRUE(logged("possible replay attack detected from: 10.77.0.2"));
  EXPECT_EQ(knock_->stats().opened, 1u);
}

// Every kind of bad datagram from the client side is logged and dropped,
// opens nothing, and leaves the server serving.
TEST_F(KnockEndToEnd, BadKnocksOpenNothing) {
  const auto key = knockKey(code());
  auto knock = [&](std::string scode, std::string proto, std::int64_t port, std::uint8_t seed) {
    knockMsg m{std::move(scode), std::move(proto), port, {}};
    for (std::uint8_t i = 0; i < 16; ++i) m.Nonce.push_back(static_cast<std::uint8_t>(seed + i));
    return *sealKnock(key, m);
  };
  const std::string wrong = knock("not-the-code", "tcp", kDoorPort, 1);
  const std::vector<std::string> datagrams{
      wrong,
      wrong,
      knock(code(), "tcp", 0, 2),
      knock(code(), "", kDoorPort, 3),
      // The door set admits tcp and udp ports; another protocol opens nothing.
      knock(code(), "sctp", kDoorPort, 5),
      std::string(40, '\x42'),
      // Cut to 256 bytes by the read; what is left cannot be opened.
      knock(code(), "tcp", kDoorPort, 4) + std::string(1400, '\x01'),
  };
  for (const auto& d : datagrams) ASSERT_TRUE(sendFromClient(d));
  ASSERT_TRUE(eventually([&] { return knock_->stats().handled() == datagrams.size(); }))
      << ::testing::PrintToString(knockLog());

  const auto lines = knockLog();
  const std::vector<std::string> expected{
      "get Knock from 10.77.0.2",
      "get invalid scode from: 10.77.0.2",
      "get Knock from 10.77.0.2",
      "possible replay attack detected from: 10.77.0.2",
      "get Knock from 10.77.0.2",
      "get invalid data: tcp 0 from: 10.77.0.2",
      "get Knock from 10.77.0.2",
      "get invalid data:  51920 from: 10.77.0.2",
      "get Knock from 10.77.0.2",
      "get invalid data: sctp 51920 from: 10.77.0.2",
      "get Knock from 10.77.0.2",
      "unmarshal data error: EOF from: 10.77.0.2",
      "get Knock from 10.77.0.2",
      "unmarshal data error: ",  // the rest depends on the key
  };
  // The firewall logs to the same file; take the knock server's own lines
  // from its first one.
  auto first = std::ranges::find(lines, expected.front());
  std::vector<std::string> got(first, lines.end());
  ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i + 1 < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]);
  EXPECT_TRUE(got.back().starts_with(expected.back()) && got.back().ends_with(" from: 10.77.0.2")) << got.back();
  std::ifstream raw(logPath_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(raw), {}).find("not-the-code"), std::string::npos);
  EXPECT_TRUE(guests().empty());
  EXPECT_FALSE(doorReachable());
}

// Decides, before any test, whether the tests may run: root, the programs,
// then the two namespaces and the veth pair between them.
void buildTopology() {
  gSkipReason =
      test_support::enterOwnNetworkNamespace({{"iptables", "--version"}, {"ipset", "--version"}, {"ip", "-V"}});
  if (!gSkipReason.empty()) return;
  // The client namespace: made by a thread of its own, which also makes the
  // veth pair there and hands the other end to this (the server) namespace.
  const std::string serverPid = std::to_string(::getpid());
  std::string failure;
  std::thread maker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare for the client failed";
      return;
    }
    gClientNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::vector<std::vector<std::string>> steps{
        {"ip", "link", "add", "vk-cli", "type", "veth", "peer", "name", "vk-srv", "netns", serverPid},
        {"ip", "link", "set", "lo", "up"},
        {"ip", "addr", "add", std::string(kClientIP) + "/24", "dev", "vk-cli"},
        {"ip", "link", "set", "vk-cli", "up"},
    };
    for (const auto& step : steps) {
      if (!commandSucceeds(step)) {
        failure = "client side: " + commandOutput(step);
        return;
      }
    }
  });
  maker.join();
  if (gClientNs < 0 && failure.empty()) failure = "no handle on the client namespace";
  const std::vector<std::vector<std::string>> serverSteps{
      {"ip", "link", "set", "lo", "up"},
      {"ip", "addr", "add", std::string(kServerIP) + "/24", "dev", "vk-srv"},
      {"ip", "link", "set", "vk-srv", "up"},
  };
  for (const auto& step : serverSteps) {
    if (!failure.empty()) break;
    if (!commandSucceeds(step)) failure = "server side: " + commandOutput(step);
  }
  if (!failure.empty()) gSkipReason = "topology: " + failure;
}

}  // namespace
}  // namespace veyra::firewall

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  veyra::firewall::buildTopology();
  const std::string& skip = veyra::firewall::gSkipReason;
  int rc = skip.empty() ? RUN_ALL_TESTS() : veyra::test_support::skipAll(skip);
  // Closing the last handle ends the client namespace; the veth pair goes
  // with it, and the server namespace ends with the process.
  if (veyra::firewall::gClientNs >= 0) ::close(veyra::firewall::gClientNs);
  return rc;
}
