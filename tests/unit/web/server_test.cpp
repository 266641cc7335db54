// The servers over real loopback sockets: listeners, the worker hand-off,
// remote addresses and the socket-level limits.
#include "web/servers.hpp"
#include "support/request_log_to.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veyra::web {
namespace {

// A default reply means no usable answer: `ok` turns true only once a whole header block has been
// read, so a failed connect, an early close and a read timeout all leave status 0 and `ok` false.
struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
  bool ok = false;
};

// A connection from `source` (a 127.0.0.x address); -1 when connect fails.
// Reads give up after 10 s, so a server that never answers fails the test
// instead of hanging it.
int connectFrom(const std::string& source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval patience{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  // The bind must come before the connect: it fixes the address the server sees as the remote one.
  // An unbound socket would get its source from the kernel, and tests could not pose as different
  // clients.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection from `source` (a 127.0.0.x address).
HttpReply exchange(const std::string& source, std::uint16_t port, const std::string& request) {
  HttpReply out;
  int fd = connectFrom(source, port);
  if (fd < 0) return out;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  // Reads until the server closes, an error or the 10 s timeout. A request should therefore carry
  // "Connection: close" or provoke the server into closing, or the call waits out the whole
  // timeout. Replies to pipelined requests end up in one text.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Cuts at the first blank line. With several replies, status and head describe the first one,
  // while body holds the first body followed by the later replies, headers included.
  auto split = all.find("\r\n\r\n");
  if (all.size() < 12 || split == std::string::npos) return out;
  // In "HTTP/1.1 404 Not Found" the version and its space fill offsets 0 to 8, so the code is at 9
  // to 11; the 12-byte minimum above covers exactly that.
  out.status = std::stoi(all.substr(9, 3));
  out.head = all.substr(0, split);
  out.body = all.substr(split + 4);
  out.ok = true;
  return out;
}

// Whether the server has closed `fd` within a few seconds (a guard against
// a hang, not a timing check).
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  // End of stream counts as readable, so poll returns 1 for a close as well as for data. A timeout
  // (0) or an error (-1) is reported as not closed.
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  // Zero is an orderly close and -1 a reset; one byte read means the server answered instead.
  return ::recv(fd, &c, 1, 0) <= 0;
}

// Runs the real servers on a background thread for each test. SetUp goes through options,
// construction, routes, listen and run in that order, and TearDown undoes it; tests talk to the
// servers through the ports in ports_.
class Loopback : public ::testing::Test {
 protected:
  // Lets a test adjust the options before the servers start.
  virtual void adjust(WebOptions&) {}

  void SetUp() override {
    WebOptions options;
    // Port 0 asks the system for free ports, so runs side by side do not collide. The numbers
    // actually bound come back from listen().
    options.addresses = ServerAddresses{"127.0.0.1", 0, "127.0.0.1", 0, 0};
    options.trustedOrigins = {"http://127.0.0.1:8080"};
    options.admins = &admins_;
    options.reflush = [this] {
      admins_.replace({{"127.0.0.2/32", true}, {"127.0.0.3/32", false}});
      return util::ok();
    };
    // Called after the defaults are set, so an override wins, and before the options are moved
    // away.
    adjust(options);
    servers_ = makeWebServers(std::move(options));
    auto& r = servers_->routes();
    // A handler that sets data is answered in the JSON envelope, so "hi" arrives as
    // {"status":0,"message":"","data":"hi"}; the proxy handler below sets body instead.
    r.Login.handle("POST", "/c/login", [](Exchange& x) { x.reply.data = "hi"; });
    r.Admin.handle("POST", "/user/add", [](Exchange& x) { x.reply.data = x.tunnelAddress(); });
    r.Proxy.handle("*", "/veyra-auto-login", [](Exchange& x) { x.reply.body = "page " + x.session->id; });
    // Listening happens here rather than inside the thread, so the ports are known and a bind
    // failure stops the test before anything runs.
    auto ports = servers_->listen();
    ASSERT_TRUE(ports) << ports.error().message();
    ports_ = *ports;
    thread_ = std::thread([this] { servers_->run(); });
  }
  void TearDown() override {
    // The order matters: stop() lets run() return, join() waits for that, and only then may the
    // servers be destroyed. Resetting first would pull them from under the thread.
    servers_->stop();
    thread_.join();
    servers_.reset();
  }

  testing::RequestLogTo quietRequestLog_;
  // Declared before servers_ because the servers' options hold a pointer to it; members are
  // destroyed in reverse order, so the table outlives them.
  AdminTable admins_;
  std::unique_ptr<WebServers> servers_;
  BoundPorts ports_;
  std::thread thread_;
};

// A 304 has no body and no length; the connection carries on after it.
TEST_F(Loopback, NotModifiedKeepsTheConnectionUsable) {
  // The tag is taken from the same packed tree the server serves, so the test holds whatever the
  // page contains.
  const PackedFile* index = findPacked(publicTree(), "/");
  ASSERT_NE(index, nullptr);
  ASSERT_FALSE(index->etag.empty());
  std::string etag(index->etag);
  // Both requests go out in one send. The first does not ask for a close, so the second is
  // answered only if the connection survives the 304.
  auto both = exchange("127.0.0.1", ports_.login,
                       "GET / HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + etag +
                           "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(both.ok);
  EXPECT_EQ(both.status, 304);
  EXPECT_EQ(both.head.find("Content-Length"), std::string::npos) << both.head;
  EXPECT_NE(both.head.find("ETag: " + etag), std::string::npos) << both.head;
  // The second reply follows the first's header at once.
  EXPECT_TRUE(both.body.starts_with("HTTP/1.1 200 OK")) << both.body.substr(0, 40);
  EXPECT_NE(both.body.find(std::string(index->bytes)), std::string::npos);
}

TEST_F(Loopback, ServesEachServerOverTcp) {
  auto login = exchange("127.0.0.1", ports_.login, "POST /c/login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                                   "Connection: close\r\n\r\n");
  ASSERT_TRUE(login.ok);
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, R"({"status":0,"message":"","data":"hi"})");

  auto admin = exchange("127.0.0.2", ports_.user, "POST /user/add HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                                  "Connection: close\r\n\r\n");
  EXPECT_EQ(admin.body, R"({"status":0,"message":"","data":"127.0.0.2/32"})");

  // Being listed is not enough: the entry's flag is false. The refusal is plain text, not the JSON
  // envelope.
  auto stranger = exchange("127.0.0.3", ports_.user, "POST /user/add HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                                     "Connection: close\r\n\r\n");
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.body, "Forbidden");

  // An administrator's address, yet refused: this Origin is not among trustedOrigins.
  auto foreign = exchange("127.0.0.2", ports_.user,
                          "POST /user/add HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.status, 403);

  // The route is registered for POST, but the OPTIONS request from a trusted origin is answered
  // with an empty body and that origin echoed.
  auto preflight = exchange("127.0.0.2", ports_.user,
                            "OPTIONS /user/add HTTP/1.1\r\nHost: x\r\nOrigin: http://127.0.0.1:8080\r\n"
                            "Connection: close\r\n\r\n");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_NE(preflight.head.find("Access-Control-Allow-Origin: http://127.0.0.1:8080"), std::string::npos);

  auto missing = exchange("127.0.0.1", ports_.user, "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(missing.status, 404);

  auto file = exchange("127.0.0.1", ports_.proxy, "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(file.status, 200);
  EXPECT_NE(file.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);

  // The route's "*" accepts any method, PUT included. No cookie is sent, so the session is new and
  // the reply must set one.
  auto page = exchange("127.0.0.1", ports_.proxy,
                       "PUT /veyra-auto-login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Set-Cookie: veyra-session="), std::string::npos);
}

TEST_F(Loopback, KeepsAConnectionAliveAcrossRequests) {
  std::string one = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  // Three requests in one send: the first 404 becomes status, and the second 404 and the 200 are
  // left in body.
  auto reply = exchange("127.0.0.1", ports_.user, one + one + "GET /index.html HTTP/1.1\r\nHost: x\r\n"
                                                              "Connection: close\r\n\r\n");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 404);
  EXPECT_NE(reply.body.find("HTTP/1.1 404"), std::string::npos);
  EXPECT_NE(reply.body.find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(Loopback, OversizedOrMalformedRequestsGetAnErrorReply) {
  // Refused on the header alone, before any body byte is read.
  auto tooBig = exchange("127.0.0.1", ports_.login,
                         "POST /c/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
  // None of the announced 2,000,000 bytes is sent, so a server waiting for them would give no
  // reply and `ok` would be false.
  ASSERT_TRUE(tooBig.ok);
  EXPECT_EQ(tooBig.status, 413);

  auto garbage = exchange("127.0.0.1", ports_.login, "\x01\x02 nonsense\r\n\r\n");
  ASSERT_TRUE(garbage.ok);
  EXPECT_EQ(garbage.status, 400);

  // Still serving afterwards.
  auto after = exchange("127.0.0.1", ports_.user, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(after.status, 200);
}

TEST_F(Loopback, OneAddressCannotTakeEveryConnectionSlot) {
  std::vector<int> held;
  // These connections send nothing and stay open, so each holds a slot and together they reach the
  // limit exactly.
  for (std::size_t i = 0; i < kMaxConnectionsPerAddress; ++i) {
    int fd = connectFrom("127.0.0.5", ports_.login);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // The next one from the same address is closed unread...
  int over = connectFrom("127.0.0.5", ports_.login);
  // Connecting still succeeds over the limit, since the kernel completes the handshake before the
  // server accepts. The refusal shows only as a close.
  ASSERT_GE(over, 0);
  EXPECT_TRUE(closedByServer(over));
  ::close(over);
  // ...while another address is served as usual.
  auto other = exchange("127.0.0.6", ports_.login, "POST /c/login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                                   "Connection: close\r\n\r\n");
  EXPECT_EQ(other.status, 200);

  // A slot given back is usable again.
  ::close(held.back());
  held.pop_back();
  HttpReply again;
  // The server notices the closed socket in its own time, so the slot may not be free at once. Up
  // to 100 tries with 20 ms between them allow about 2 s.
  for (int attempt = 0; attempt < 100 && !again.ok; ++attempt) {
    again = exchange("127.0.0.5", ports_.login, "POST /c/login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                                "Connection: close\r\n\r\n");
    if (!again.ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again.status, 200);
  for (int fd : held) ::close(fd);
}

// Administrator handlers that block until the test opens the gate.
class SaturatedAdminPool : public Loopback {
 protected:
  static constexpr int kUserWorkers = 2;
  // Small pools make saturation cheap: two blocked calls occupy the user server, and the single
  // login worker leaves login no spare one.
  void adjust(WebOptions& options) override {
    options.userWorkers = kUserWorkers;
    options.loginWorkers = 1;
  }
  void SetUp() override {
    Loopback::SetUp();
    servers_->routes().Admin.handle("POST", "/rule/changeMode", [this](Exchange& x) {
      std::unique_lock lock(mu_);
      ++entered_;
      changed_.notify_all();
      // Waiting releases mu_, so several handlers can be inside at once, each still occupying its
      // worker thread.
      changed_.wait(lock, [&] { return open_; });
      x.reply.data = "done";
    });
  }
  void TearDown() override {
    // The gate opens first, even when a test stopped at a failed assertion; otherwise handlers
    // would still be blocked while the base class stops the servers. Opening it twice is harmless.
    openGate();
    Loopback::TearDown();
  }
  void openGate() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // True once n handlers have entered; false after 10 s, so a stuck pool fails the test instead of
  // hanging it.
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }

  // Guards entered_ and open_. One condition variable serves both the test and the handlers, hence
  // notify_all: notify_one could wake the wrong side.
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

TEST_F(SaturatedAdminPool, LoginAnswersWhileEveryAdministratorWorkerWaits) {
  // Twice as many administrator calls as the user server has workers: all
  // of them busy, the rest queued behind.
  std::vector<std::future<HttpReply>> admin;
  for (int i = 0; i < 2 * kUserWorkers; ++i) {
    // launch::async gives each call its own thread; a deferred call would not be sent until get().
    admin.push_back(std::async(std::launch::async, [this] {
      return exchange("127.0.0.2", ports_.user,
                      "POST /rule/changeMode HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }));
  }
  ASSERT_TRUE(waitEntered(kUserWorkers));

  for (int i = 0; i < 3; ++i) {
    auto login = exchange("127.0.0.1", ports_.login, "POST /c/login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                                     "Connection: close\r\n\r\n");
    EXPECT_EQ(login.status, 200);
  }
  {
    std::lock_guard lock(mu_);
    // entered_ is never lowered, so exactly 2 of the 4 calls have started: the queued ones found
    // no worker, not even the idle login one.
    EXPECT_EQ(entered_, kUserWorkers);  // the administrator calls still wait
  }

  openGate();
  // All four must finish, the two queued calls included.
  for (auto& reply : admin) EXPECT_EQ(reply.get().body, R"({"status":0,"message":"","data":"done"})");
}

TEST(Listen, PortInUseIsAnError) {
  WebOptions options;
  options.addresses = ServerAddresses{"127.0.0.1", 0, "127.0.0.1", 0, 0};
  options.reflush = [] { return util::ok(); };
  // Passed as a copy, so the options can be changed and used again below. `first` stays alive to
  // keep its port taken.
  auto first = makeWebServers(options);
  auto ports = first->listen();
  ASSERT_TRUE(ports);
  options.addresses.userPort = ports->user;
  auto second = makeWebServers(options);
  // run() without an earlier listen() opens the listeners itself and returns the failure, naming
  // the server and the address.
  auto st = second->run();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("user server: listen tcp 127.0.0.1:"), std::string::npos);

  options.addresses = ServerAddresses{"127.0.0.1", 0, "not-an-address", 0, 0};
  EXPECT_FALSE(makeWebServers(options)->listen());
}

}  // namespace
}  // namespace veyra::web
