// The bridge over real loopback sockets: the user server with
// ConnectServerAsset, a WebSocket client (Beast) as the browser and the
// guacd stand-in as guacd.
#include "guac/bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "guac/connect_route.hpp"
#include "guac/read_buffer.hpp"
#include "guacd_standin.hpp"
#include "web/middleware.hpp"
#include "web/servers.hpp"
#include "ws_client.hpp"
#include "support/request_log_to.hpp"

namespace veyra::guac {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::GuacdStandIn;
using testing::StandInBehaviour;
using testing::StandInSession;

// Stands for the permission check and account lookup. Account 7 is reached at its own address and
// account 8 through the mesh; every other id fails, which the route must turn into a refusal.
util::Result<ops::AccountInfoForConnectOutput> fakeLookup(const util::Context&, const std::string&,
                                                          const std::string& accountId) {
  ops::AccountInfoForConnectOutput info;
  info.Username = "alice";
  info.Password = "pw-of-alice";
  info.App = "RDP";
  info.Port = 3389;
  if (accountId == "7") {
    info.Address = "10.0.0.5";
    return info;
  }
  if (accountId == "8") {
    info.Address = "ignored.example";
    info.IsMesh = true;
    info.TunnelAddr = "100.100.7.23/32";
    info.App = "ssh";
    info.Port = 22;
    return info;
  }
  return util::fail("not permit");
}

// The constructor connects and performs the WebSocket handshake. A failed connect is reported as a
// test failure at once, but a failed handshake is only stored in handshakeError, because tests of
// refused callers expect it.
struct Browser {
  testing::WsClient ws;
  testing::WsClient::ErrorCode handshakeError;

  // Opens `target` on 127.0.0.1:port with `origin` ("" for none).
  Browser(std::uint16_t port, const std::string& target, const std::string& origin = "",
          const std::string& source = "127.0.0.1") {
    handshakeError = ws.connect("127.0.0.1", port, source);
    EXPECT_FALSE(handshakeError) << "connect: " << handshakeError.message();
    if (!handshakeError) handshakeError = ws.handshake("127.0.0.1:" + std::to_string(port), target, "guacamole", origin);
  }

  // Reads messages until one holds `wanted`; every message read is kept.
  bool readUntil(const std::string& wanted, std::vector<std::string>& messages) {
    for (;;) {
      std::string message;
      // A read error, which includes a closed connection, ends the wait with false. Messages read
      // up to then remain in the vector.
      if (ws.read(message)) return false;
      messages.push_back(std::move(message));
      if (messages.back().find(wanted) != std::string::npos) return true;
    }
  }

  // The error that ends the next reads (the session's end).
  testing::WsClient::ErrorCode readToEnd() {
    // Messages that arrive before the end are dropped, so data sent ahead of a close doesn't hide
    // the closing error.
    for (;;) {
      std::string message;
      if (auto ec = ws.read(message)) return ec;
    }
  }
};

// A loopback port that was free a moment ago.
std::uint16_t freePort() {
  asio::io_context io;
  // Port 0 lets the system choose a port, and the acceptor gives it up again when this function
  // returns.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

class BridgeTest : public ::testing::Test {
 protected:
  void start(StandInBehaviour behaviour, std::string guacdAddress = "") {
    guacd_ = std::make_unique<GuacdStandIn>(std::move(behaviour));
    BridgeOptions options;
    options.guacdAddress = guacdAddress.empty() ? guacd_->address() : guacdAddress;
    options.guacdTimeout = std::chrono::seconds(3);
    bridge_ = std::make_unique<Bridge>(options);
    web::WebOptions web;
    // A fixed port, so that the server's own origin names it.
    port_ = freePort();
    web.addresses = web::ServerAddresses{"127.0.0.1", 0, "127.0.0.1", port_, 0};
    web.admins = &admins_;
    web.reflush = [] { return util::ok(); };
    servers_ = web::makeWebServers(std::move(web));
    registerConnectRoute(servers_->routes(), fakeLookup, *bridge_);
    // Listening starts before the thread does, so a browser can connect as soon as start()
    // returns.
    auto ports = servers_->listen();
    ASSERT_TRUE(ports) << ports.error().message();
    thread_ = std::thread([this] { servers_->run(); });
  }
  void TearDown() override {
    // The check makes a second call harmless, which matters because one test calls TearDown itself
    // between its cases and the framework calls it again at the end.
    if (servers_) {
      servers_->stop();
      thread_.join();
    }
    servers_.reset();
    bridge_.reset();
    guacd_.reset();
  }
  std::string ownOrigin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  testing::RequestLogTo quietRequestLog_;
  web::AdminTable admins_;
  std::unique_ptr<GuacdStandIn> guacd_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<web::WebServers> servers_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(BridgeTest, PermittedAccountGetsTheSubprotocolAndGuacdTheAccount) {
  start(StandInBehaviour{});
  struct Case {
    std::string target, origin;
    std::string select, hostname, port;
    std::vector<std::string> size;
  } cases[] = {
      {"/c/connect?accountID=7", "", "rdp", "10.0.0.5", "3389", {"1024", "768", "96"}},
      {"/c/connect?accountID=7&width=0&height=0", ownOrigin(), "rdp", "10.0.0.5", "3389", {"1024", "768", "96"}},
      {"/c/connect?accountID=8&width=1280&height=720", "", "ssh", "100.100.7.23", "22", {"1280", "720", "96"}},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    Browser browser(port_, c.target, c.origin);
    ASSERT_FALSE(browser.handshakeError) << c.target << ": " << browser.handshakeError.message();
    EXPECT_EQ(browser.ws.responseHeader("Sec-WebSocket-Protocol"), "guacamole");
    ASSERT_TRUE(guacd_->waitFor([&](const auto& s) { return s.size() > index && !s[index].parameters.empty(); }));
    auto session = guacd_->sessions()[index];
    // The lookup returns "RDP" in capitals, while guacd must be sent the lower-case protocol name.
    EXPECT_EQ(session.select, c.select);
    EXPECT_EQ(session.parameters["hostname"], c.hostname);
    EXPECT_EQ(session.parameters["port"], c.port);
    EXPECT_EQ(session.parameters["username"], "alice");
    EXPECT_EQ(session.parameters["password"], "pw-of-alice");
    EXPECT_EQ(session.size, c.size);
    ++index;
  }
}

TEST_F(BridgeTest, RefusedCallersGet403AndNoUpgrade) {
  start(StandInBehaviour{});
  struct Case {
    const char* name;
    std::string target, origin;
  } cases[] = {
      {"account not permitted", "/c/connect?accountID=99", ""},
      {"foreign origin", "/c/connect?accountID=7", "http://evil.example"},
      {"own host on another port", "/c/connect?accountID=7", "http://127.0.0.1:1"},
      {"opaque origin", "/c/connect?accountID=7", "null"},
  };
  for (const auto& c : cases) {
    Browser browser(port_, c.target, c.origin);
    EXPECT_TRUE(browser.handshakeError) << c.name;
    EXPECT_EQ(browser.ws.status(), 403u) << c.name << "\n" << browser.ws.responseText();
  }
  // The refusal must come before guacd is dialled, so no session may have been opened for any of
  // the cases.
  EXPECT_TRUE(guacd_->sessions().empty());
}

TEST_F(BridgeTest, RelaysBothWaysWithoutInternalInstructions) {
  StandInBehaviour b;
  // The internal ping is placed ahead of the text, so if it were relayed it would be the first
  // message the browser reads.
  b.afterReady = "0.,4.ping,1.1;4.name,2.你好;";
  start(b);
  Browser browser(port_, "/c/connect?accountID=7");
  ASSERT_FALSE(browser.handshakeError) << browser.handshakeError.message();
  std::vector<std::string> messages;
  ASSERT_TRUE(browser.readUntil("4.name,2.你好;", messages));
  for (const auto& m : messages) EXPECT_EQ(m.find("0.,"), std::string::npos) << m;
  // ready belongs to the handshake: the browser's first message is what
  // guacd sent after it.
  EXPECT_EQ(messages.front(), "4.name,2.你好;");

  // The internal instruction goes first on purpose. Once the key has arrived, a relayed ping would
  // have arrived before it, so comparing the whole list proves that the ping was dropped.
  ASSERT_FALSE(browser.ws.writeText("0.,4.ping,13.1700000000000;"));
  ASSERT_FALSE(browser.ws.writeText("3.key,5.65307,1.1;"));
  ASSERT_TRUE(guacd_->waitFor([](const auto& s) { return !s.empty() && !s[0].received.empty(); }));
  EXPECT_EQ(guacd_->sessions()[0].received, std::vector<std::string>{"3.key,5.65307,1.1;"});

  // Closing the browser ends the guacd connection.
  ASSERT_FALSE(browser.ws.close());
  // Indexing s[0] needs no emptiness check here, since the earlier wait has already seen this
  // session.
  EXPECT_TRUE(guacd_->waitFor([](const auto& s) { return s[0].ended; }));
  EXPECT_TRUE(guacd_->sessions()[0].closedByClient);
}

TEST_F(BridgeTest, GuacdFailuresCloseTheWebSocket) {
  // The content alone has the size of the read window, so the full instruction exceeds it and the
  // read from guacd fails.
  std::string oversized = "3.img," + std::to_string(ReadBuffer::kWindowBytes) + "." +
                          std::string(ReadBuffer::kWindowBytes, 'A') + ";";
  struct Case {
    const char* name;
    bool guacdDown;
    std::string afterReady;
    bool drop;
  } cases[] = {
      {"guacd not running", true, "", false},
      {"oversized instruction", false, oversized, false},
      {"guacd drops the session", false, "4.sync,1.0;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInBehaviour b;
    b.afterReady = c.afterReady;
    b.dropAfterReady = c.drop;
    std::uint16_t closedPort;
    {
      GuacdStandIn gone(StandInBehaviour{});
      closedPort = gone.port();
    }
    start(b, c.guacdDown ? "127.0.0.1:" + std::to_string(closedPort) : "");
    Browser browser(port_, "/c/connect?accountID=7");
    // The upgrade succeeds even when guacd is down. The failure therefore reaches the browser as
    // close code 1011 and not as an HTTP status.
    ASSERT_FALSE(browser.handshakeError) << browser.handshakeError.message();
    EXPECT_EQ(browser.readToEnd(), testing::WsClient::closedError());
    EXPECT_EQ(browser.ws.closeCode(), 1011);
    if (!c.guacdDown) {
      EXPECT_TRUE(guacd_->waitFor([](const auto& s) { return !s.empty() && s[0].ended; }));
    }
    // Takes the servers down so that start() can build a new set with the next case's behaviour.
    TearDown();
  }
}

// The count includes "." and ".." and the descriptor opened for the listing itself. These are the
// same on each call, so only the difference between two counts has a meaning.
int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

std::string describeDescriptors() {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (auto* e = readdir(d)) {
      char target[256] = {};
      auto path = std::string("/proc/self/fd/") + e->d_name;
      // readlink adds no terminating zero. The buffer starts zeroed and one byte is held back, so
      // the target is always a proper string. Entries that aren't links, such as ".", return -1
      // and are skipped.
      auto n = readlink(path.c_str(), target, sizeof target - 1);
      if (n > 0) out += std::string(e->d_name) + " -> " + target + "\n";
    }
    closedir(d);
  }
  return out;
}

// Many sessions side by side: each is served while the others idle, and
// once all have closed the bridge holds no session and no descriptor.
TEST_F(BridgeTest, ManySessionsAreServedAndLeaveNothingBehind) {
  StandInBehaviour b;
  // Steady drawing gives every session output of its own, so waiting for a ";" finishes without
  // the browser sending anything.
  b.drawPerSecond = 50;
  start(b);
  {
    // The bridge's reactor (epoll, eventfd, timerfd) opens with its first
    // session and stays.
    Browser first(port_, "/c/connect?accountID=7");
    std::vector<std::string> messages;
    ASSERT_TRUE(first.readUntil(";", messages));
    ASSERT_FALSE(first.ws.close());
  }
  ASSERT_TRUE(guacd_->waitFor([](const auto& s) { return s.size() == 1 && s[0].ended; }));
  for (int i = 0; i < 100 && bridge_->sessions() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int before = openDescriptors();
  constexpr int kSessions = 120;
  std::vector<std::unique_ptr<Browser>> browsers;
  for (int i = 0; i < kSessions; ++i) {
    // Several source addresses: the server bounds connections per address.
    auto browser = std::make_unique<Browser>(port_, "/c/connect?accountID=7", "",
                                             "127.0.0." + std::to_string(2 + i / 50));
    ASSERT_FALSE(browser->handshakeError) << i << ": " << browser->handshakeError.message();
    browsers.push_back(std::move(browser));
  }
  // Reading begins only after all the sessions are open, so each one has to deliver while the rest
  // stay connected.
  for (auto& browser : browsers) {
    std::vector<std::string> messages;
    EXPECT_TRUE(browser->readUntil(";", messages));
  }
  // Must be checked before the browsers close, as it proves that all 120 sessions exist at the
  // same time.
  EXPECT_EQ(bridge_->sessions(), static_cast<std::size_t>(kSessions));
  for (auto& browser : browsers) EXPECT_FALSE(browser->ws.close());
  browsers.clear();
  EXPECT_TRUE(guacd_->waitFor([](const auto& s) {
    return std::all_of(s.begin(), s.end(), [](const StandInSession& x) { return x.ended; });
  }));
  for (int i = 0; i < 100 && bridge_->sessions() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(bridge_->sessions(), 0u);
  // Comparable with the first count only because both were taken with no session open and after
  // the bridge's lasting descriptors existed. On a mismatch the list of link targets shows what
  // was left.
  EXPECT_EQ(openDescriptors(), before) << describeDescriptors();
}

}  // namespace
}  // namespace veyra::guac
