/*
 * Tests an HTTP client in three steps: parsing raw replies, formatting a request, and a whole
 * exchange over a loopback connection. The exchange tests start a listener that serves a single
 * connection on its own thread, take its port and call exchange with a time limit. What the
 * listener does with the connection decides the outcome: a reply in pieces, silence past the
 * limit, or a close without a word.
 */
#include "http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace veyra::client {
namespace {

using namespace std::chrono_literals;

TEST(HttpResponse, ParsesRepliesAsServersSendThem) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  // The cases fix where a body ends: after Content-Length bytes if given, so "hiXYZ" with length 2
  // is "hi"; at the end of the input without a length; and at once for 204, whatever follows.
  const std::vector<Case> cases{
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"header name in any case", "HTTP/1.1 200 OK\r\ncontent-LENGTH: 2\r\n\r\nhi", 200, "hi"},
      {"bytes past the length ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiXYZ", 200, "hi"},
      {"no length: body to the end", "HTTP/1.0 403 Forbidden\r\nServer: x\r\n\r\nForbidden", 403, "Forbidden"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok"},
      {"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, ""},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\ntrailing", 204, ""},
      {"equal repeated lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 200, "x"},
      {"colon in a value", "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 12:00:00\r\nContent-Length: 1\r\n\r\nx", 200, "x"},
  };
  for (const auto& c : cases) {
    auto r = parseResponse(c.raw);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
  // Blanks around a value are stripped, and the lookup ignores the case of the name.
  auto r = parseResponse("HTTP/1.1 200 OK\r\nContent-Type:  application/json \r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->reason, "OK");
}

TEST(HttpResponse, RefusesMalformedOrUnsupportedReplies) {
  struct Case {
    const char* name;
    std::string raw;
    const char* error;  // part of the message
  };
  // A length is taken only if it is wholly digits and fits the integer type. Repeated lengths must
  // agree: 1 and 1 pass in the test above, 1 and 2 are refused here. A body shorter than announced
  // is an error, "short" giving 5 of 10, so a broken connection is not mistaken for a full reply.
  const std::vector<Case> cases{
      {"empty", "", "malformed status line"},
      {"not http", "ICY 200 OK\r\n\r\n", "malformed status line"},
      {"letters in the code", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed status line"},
      {"four-digit code", "HTTP/1.1 2000 OK\r\n\r\n", "malformed status line"},
      {"ended in the header", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "ended inside its header"},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", "malformed header line"},
      {"space in a header name", "HTTP/1.1 200 OK\r\nContent Length: 1\r\n\r\nx", "malformed header line"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "cut short: 5 of 10"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length"},
      {"length with junk", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", "bad Content-Length"},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", "bad Content-Length"},
      {"length overflows", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999999999\r\n\r\n", "bad Content-Length"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
       "conflicting Content-Length"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "unsupported transfer coding"},
  };
  for (const auto& c : cases) {
    auto r = parseResponse(c.raw);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(HttpRequest, PostCarriesItsBodyWithLengthAndClosesTheConnection) {
  // The body {"a":1} is 7 bytes long, which is the length looked for below.
  std::string wire = formatRequest({"POST", "10.0.0.1", 51920, "/c/login", R"({"a":1})"});
  EXPECT_TRUE(wire.starts_with("POST /c/login HTTP/1.1\r\nHost: 10.0.0.1:51920\r\n")) << wire;
  EXPECT_NE(wire.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_NE(wire.find("Content-Type: application/json\r\n"), std::string::npos);
  // With the connection closed after the reply, a body without a length has a definite end.
  EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(wire.ends_with("\r\n\r\n{\"a\":1}"));
  // An empty POST still says its length, or a server would wait for a body.
  EXPECT_NE(formatRequest({"POST", "h", 1, "/x", ""}).find("Content-Length: 0\r\n"), std::string::npos);
}

// A loopback listener that serves one connection with `serve`.
class OneShotServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Listening
  // starts before the thread does: a client that connects before accept runs waits in the queue
  // and is not refused.
  explicit OneShotServer(std::function<void(int)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // serve is captured by value because the constructor's parameter is gone by the time the
    // thread calls it.
    thread_ = std::thread([this, serve] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn >= 0) {
        serve(conn);
        ::close(conn);
      }
    });
  }
  // If no client ever came, the thread still sits in accept; shutting the listener down wakes it,
  // and without that the join would hang.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The descriptor is closed only after the join, so the thread cannot use a number that has
    // been given to another file.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The request's header and, when it declares one, its body.
std::string readRequest(int conn) {
  std::string got;
  char buf[4096];
  // Needs the blank line's position, its 4 bytes and the declared body. "Content-Length: " is 16
  // characters long, so stoul starts at the digits and stops at the line end; the search expects
  // exactly the spelling formatRequest writes.
  auto complete = [&] {
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto length = got.find("Content-Length: ");
    std::size_t body = length == std::string::npos ? 0 : std::stoul(got.substr(length + 16));
    return got.size() >= end + 4 + body;
  };
  while (!complete()) {
    // A close or an error ends the loop, and the caller gets what has arrived so far.
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(HttpExchange, SendsTheRequestAndReadsAReplyWrittenInPieces) {
  // Declared before the server, so it outlives the thread that writes to it.
  std::string received;
  OneShotServer server([&](int conn) {
    received = readRequest(conn);
    // The breaks fall inside a header name and inside the body. The last two pieces bring 9 + 3 =
    // 12 body bytes, as announced; the pauses make separate reads likely.
    for (const char* piece : {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 12\r\n\r\n{\"status\"", ":0}"}) {
      ::send(conn, piece, std::strlen(piece), MSG_NOSIGNAL);
      std::this_thread::sleep_for(10ms);
    }
  });
  auto reply = exchange({"POST", "127.0.0.1", server.port(), "/c/login", R"({"u":"x"})"}, 5s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"status":0})");
  EXPECT_TRUE(received.ends_with("\r\n\r\n{\"u\":\"x\"}")) << received;
}

TEST(HttpExchange, ASilentServerRunsIntoTheDeadline) {
  // The server holds the connection for 600 ms against a limit of 200 ms. The bound of 550 ms lies
  // below the server's own close, so a client that only stopped at that close would fail.
  OneShotServer server([](int conn) {
    readRequest(conn);
    std::this_thread::sleep_for(600ms);
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = exchange({"GET", "127.0.0.1", server.port(), "/cluster/status", ""}, 200ms);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message().find("timed out after 200 ms"), std::string::npos) << reply.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);
}

TEST(HttpExchange, AClosedConnectionWithoutReplyIsAnError) {
  // Reading the request first makes the close an orderly end of stream; closing with unread bytes
  // would send a reset instead.
  OneShotServer server([](int conn) { readRequest(conn); });
  auto reply = exchange({"GET", "127.0.0.1", server.port(), "/", ""}, 2s);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message().find("no reply from 127.0.0.1:"), std::string::npos) << reply.error().message();
}

}  // namespace
}  // namespace veyra::client
