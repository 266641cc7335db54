/*
 * Tests the text protocol that configures a WireGuard device, first as plain conversions between
 * text and structs, then over real Unix sockets. The connection tests run UapiServer on a thread
 * against an in-memory device, over one end of a socket pair. The socket-file tests go through
 * listenUapiSocket and serve(), and cover file permissions, request time limits and the sharing of
 * connection slots between processes, partly with forked clients. Where a server runs on its own
 * thread, the tests close it before joining that thread, because closing is what makes serving
 * end.
 */
#include "wg/uapi.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "memory_device.hpp"
#include "cidr.hpp"
#include "filled_key.hpp"

namespace veyra::wg {
namespace {

using namespace std::chrono_literals;

using testing::keyOf;
// A key is 32 bytes, so 64 hex digits. Repeating one digit gives the text of a key whose bytes all
// have two equal digits: hex64('a') matches keyOf(0xaa).
std::string hex64(char c) { return std::string(64, c); }
using testing::net;
// The parse result is dereferenced directly, so the address has to be a valid literal.
UdpEndpoint ep(const char* addr, std::uint16_t port) { return {*util::IpAddr::parse(addr), port}; }

// Peer a sets every field and peer b only its key, endpoint and allowed address, so one snapshot
// shows both written values and defaults. The order of peers and addresses matters, as the
// expected text below follows it.
DeviceSnapshot twoPeerSnapshot() {
  DeviceSnapshot d;
  d.name = "vy";
  d.privateKey = keyOf(0x11);
  d.listenPort = 51820;
  d.firewallMark = 0x42;
  PeerSnapshot a;
  a.publicKey = keyOf(0xaa);
  a.presharedKey = keyOf(0xcc);
  a.endpoint = ep("192.0.2.7", 51821);
  a.persistentKeepaliveInterval = 25s;
  // The fraction ends up in the separate nsec line of the reply. Building the time point this way
  // needs a system_clock that counts in nanoseconds.
  a.lastHandshake = std::chrono::system_clock::time_point(1'700'000'000s + 123456789ns);
  a.rxBytes = 1000;
  a.txBytes = 2000;
  a.allowedIps = {net("100.100.0.7/32"), net("10.1.0.0/24")};
  PeerSnapshot b;
  b.publicKey = keyOf(0xbb);
  b.endpoint = ep("2001:db8::1", 443);
  b.allowedIps = {net("fd00::/64")};
  d.peers = {a, b};
  return d;
}

TEST(UapiFormat, GetReplyCarriesEveryKeyInOrder) {
  // The mark 0x42 is written in decimal as 66, and an IPv6 endpoint gets brackets so that its port
  // can be told apart. For peer b the unset preshared key, handshake time, counters and keepalive
  // are written as zeros, not left out.
  std::string expected =
      "private_key=" + hex64('1') + "\n"
      "listen_port=51820\n"
      "fwmark=66\n"
      "public_key=" + hex64('a') + "\n"
      "preshared_key=" + hex64('c') + "\n"
      "protocol_version=1\n"
      "endpoint=192.0.2.7:51821\n"
      "last_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=123456789\n"
      "tx_bytes=2000\n"
      "rx_bytes=1000\n"
      "persistent_keepalive_interval=25\n"
      "allowed_ip=100.100.0.7/32\n"
      "allowed_ip=10.1.0.0/24\n"
      "public_key=" + hex64('b') + "\n"
      "preshared_key=" + hex64('0') + "\n"
      "protocol_version=1\n"
      "endpoint=[2001:db8::1]:443\n"
      "last_handshake_time_sec=0\n"
      "last_handshake_time_nsec=0\n"
      "tx_bytes=0\n"
      "rx_bytes=0\n"
      "persistent_keepalive_interval=0\n"
      "allowed_ip=fd00::/64\n"
      "errno=0\n\n";
  EXPECT_EQ(formatGetReply(twoPeerSnapshot()), expected);
}

TEST(UapiFormat, EmptyDeviceReportsPortOnly) {
  // An unset private key and mark have no line at all, while the port is written even when it is
  // 0.
  EXPECT_EQ(formatGetReply(DeviceSnapshot{}), "listen_port=0\nerrno=0\n\n");
}

TEST(UapiFormat, GetReplyReadsBack) {
  DeviceSnapshot sent = twoPeerSnapshot();
  auto got = parseGetReply(formatGetReply(sent));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->privateKey, sent.privateKey);
  EXPECT_EQ(got->listenPort, 51820);
  EXPECT_EQ(got->firewallMark, 0x42u);
  ASSERT_EQ(got->peers.size(), 2u);
  // Peer b matters here: its unset values travelled as zeros and must still compare equal to the
  // ones they came from.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto &g = got->peers[i], &s = sent.peers[i];
    EXPECT_EQ(g.publicKey, s.publicKey);
    EXPECT_EQ(g.presharedKey, s.presharedKey);
    EXPECT_EQ(g.endpoint, s.endpoint);
    EXPECT_EQ(g.persistentKeepaliveInterval, s.persistentKeepaliveInterval);
    EXPECT_EQ(g.lastHandshake, s.lastHandshake);
    EXPECT_EQ(g.rxBytes, s.rxBytes);
    EXPECT_EQ(g.txBytes, s.txBytes);
    EXPECT_EQ(g.allowedIps, s.allowedIps);
  }
}

TEST(UapiFormat, GetReplyWithErrorFailsWithItsCode) {
  // The errno line is the verdict on the whole reply: a nonzero value turns into an error with
  // that code. A reply cut off before its closing empty line, or closed without an errno line,
  // fails as well.
  auto got = parseGetReply("errno=13\n\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), 13);
  EXPECT_FALSE(parseGetReply("listen_port=1\n"));  // no end
  EXPECT_FALSE(parseGetReply("listen_port=1\n\n"));  // no errno
}

TEST(UapiFormat, GetReplyRefusesHandshakeTimesBeyondTheClock) {
  const std::string peer = "public_key=" + hex64('a') + "\n";
  // A signed 64-bit count of nanoseconds ends a little past 9223372036 seconds, so 9223372035 s
  // plus 999999999 ns still fits. 1700023456789 s would overflow when scaled to nanoseconds, and a
  // nanosecond part of 1000000000 is already a full second.
  EXPECT_TRUE(parseGetReply(peer + "last_handshake_time_sec=9223372035\nlast_handshake_time_nsec=999999999\nerrno=0\n\n"));
  for (std::string line : {"last_handshake_time_sec=9223372036854775807", "last_handshake_time_sec=1700023456789",
                           "last_handshake_time_nsec=1000000000", "last_handshake_time_nsec=9223372036854775807"}) {
    auto got = parseGetReply(peer + line + "\nerrno=0\n\n");
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error().code(), EPROTO) << line;
  }
}

TEST(UapiParse, SetWithEveryKey) {
  // parseSetRequest gets only the lines between set=1 and the closing empty line. A public_key
  // line starts a new peer, and the lines after it belong to that peer until the next public_key.
  std::string body =
      "private_key=" + hex64('1') + "\n"
      "listen_port=51820\n"
      "fwmark=7\n"
      "replace_peers=true\n"
      "public_key=" + hex64('a') + "\n"
      "update_only=true\n"
      "preshared_key=" + hex64('c') + "\n"
      "endpoint=[fe80::2]:1\n"
      "persistent_keepalive_interval=25\n"
      "replace_allowed_ips=true\n"
      "allowed_ip=10.0.0.1/24\n"
      "allowed_ip=::/0\n"
      "protocol_version=1\n"
      "public_key=" + hex64('b') + "\n"
      "remove=true\n";
  auto got = parseSetRequest(body);
  ASSERT_TRUE(got) << got.error().message();

  DeviceConfig want;
  want.privateKey = keyOf(0x11);
  want.listenPort = 51820;
  want.firewallMark = 7;
  want.replacePeers = true;
  PeerConfig a;
  a.publicKey = keyOf(0xaa);
  a.updateOnly = true;
  a.presharedKey = keyOf(0xcc);
  a.endpoint = ep("fe80::2", 1);
  a.persistentKeepaliveInterval = 25s;
  a.replaceAllowedIps = true;
  a.allowedIps = {net("10.0.0.0/24"), net("::/0")};
  PeerConfig b;
  b.publicKey = keyOf(0xbb);
  b.remove = true;
  want.peers = {a, b};
  // Comparing whole configs also shows that protocol_version=1 is accepted without leaving
  // anything behind.
  EXPECT_EQ(*got, want);

  // And our own client writes what the device reads.
  std::string request = formatSetRequest(want);
  ASSERT_TRUE(request.starts_with("set=1\n") && request.ends_with("\n\n"));
  // Cuts the request down to its body: 6 characters of "set=1\n" go from the front and one newline
  // from the end, 7 in all. The last line keeps its own newline.
  auto again = parseSetRequest(std::string_view(request).substr(6, request.size() - 7));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, want);
}

TEST(UapiParse, ZeroKeysAndZeroValuesArePassedOn) {
  auto got = parseSetRequest("private_key=" + hex64('0') + "\nlisten_port=0\nfwmark=0\npublic_key=" + hex64('a') +
                             "\npreshared_key=" + hex64('0') + "\npersistent_keepalive_interval=0\n");
  // Zero is accepted for each of these keys and handed on as zero; a parser that refused it or
  // skipped the line would fail here.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->privateKey, Key{});
  EXPECT_EQ(got->listenPort, 0);
  EXPECT_EQ(got->firewallMark, 0u);
  ASSERT_EQ(got->peers.size(), 1u);
  EXPECT_EQ(got->peers[0].presharedKey, Key{});
  EXPECT_EQ(got->peers[0].persistentKeepaliveInterval, 0s);
}

TEST(UapiParse, MalformedSetRequestsNameTheirErrno) {
  const std::string peer = "public_key=" + hex64('a') + "\n";
  struct Case {
    const char* name;
    std::string body;
    int errnum;
  };
  // Which keys are allowed depends on position: device keys come before the first public_key and
  // peer keys after it. Numbers are plain decimal digits, so a sign, a 0x prefix or an empty value
  // is refused. The range cases sit one past the limit: 65536 for 16 bits, 4294967296 for 32 bits,
  // 33 for an IPv4 prefix. Flags take only the word true. An unsupported protocol version has a
  // code of its own, so a client can tell it from a syntax error.
  const Case cases[] = {
      {"key too short", "private_key=" + std::string(62, 'a') + "\n", EINVAL},
      {"key not hex", "private_key=" + std::string(63, 'a') + "g\n", EINVAL},
      {"key base64", "private_key=qUqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqo=\n", EINVAL},
      {"unknown device key", "listenport=1\n", EINVAL},
      {"unknown peer key", peer + "keepalive=25\n", EINVAL},
      {"device key inside peer", peer + "listen_port=1\n", EINVAL},
      {"peer key before any peer", "allowed_ip=10.0.0.0/8\n", EINVAL},
      {"protocol version 2", peer + "protocol_version=2\n", EPROTONOSUPPORT},
      {"port too large", "listen_port=65536\n", EINVAL},
      {"port negative", "listen_port=-1\n", EINVAL},
      {"port with sign", "listen_port=+1\n", EINVAL},
      {"port empty", "listen_port=\n", EINVAL},
      {"fwmark not a number", "fwmark=0x10\n", EINVAL},
      {"fwmark over 32 bits", "fwmark=4294967296\n", EINVAL},
      {"flag not true", "replace_peers=false\n", EINVAL},
      {"remove yes", peer + "remove=yes\n", EINVAL},
      {"endpoint without port", peer + "endpoint=192.0.2.1\n", EINVAL},
      {"endpoint host name", peer + "endpoint=example.org:51820\n", EINVAL},
      {"endpoint bare v6", peer + "endpoint=2001:db8::1:51820\n", EINVAL},
      {"endpoint v6 no port", peer + "endpoint=[2001:db8::1]\n", EINVAL},
      {"endpoint v4 in brackets", peer + "endpoint=[192.0.2.1]:1\n", EINVAL},
      {"keepalive too large", peer + "persistent_keepalive_interval=65536\n", EINVAL},
      {"allowed ip prefix too long", peer + "allowed_ip=10.0.0.0/33\n", EINVAL},
      {"allowed ip without prefix", peer + "allowed_ip=10.0.0.1\n", EINVAL},
      {"line without equals", peer + "remove\n", EINVAL},
  };
  for (const auto& c : cases) {
    auto got = parseSetRequest(c.body);
    // Has to stop the test on failure, since the next line reads the error, which exists only when
    // parsing failed.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code(), c.errnum) << c.name;
  }
}

TEST(UapiParse, Endpoints) {
  struct Case {
    const char* text;
    std::optional<UdpEndpoint> want;
    const char* formatted;  // when it reads
  };
  const Case cases[] = {
      {"192.0.2.1:51820", ep("192.0.2.1", 51820), "192.0.2.1:51820"},
      {"[2001:db8::1]:0", ep("2001:db8::1", 0), "[2001:db8::1]:0"},
      {"[::ffff:192.0.2.1]:5", ep("192.0.2.1", 5), "192.0.2.1:5"},
      {"192.0.2.1:65536", std::nullopt, nullptr},
      {"192.0.2.256:1", std::nullopt, nullptr},
      {":1", std::nullopt, nullptr},
      {"[]:1", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto got = parseEndpoint(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    if (got && c.formatted) {
      EXPECT_EQ(formatEndpoint(*got), c.formatted) << c.text;
    }
  }
}

// A connected pair: the server serves one end on a thread, the test talks
// on the other.
class UapiConnection : public ::testing::Test {
 protected:
  // The server's end is handed over to serveConnection, so the fixture closes only client_. The
  // thread captures that descriptor by value because the array is gone once SetUp returns.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // unused by these tests
    server_ = std::make_unique<UapiServer>(device_, listenFd);
    thread_ = std::thread([this, fd = fds[1]] { server_->serveConnection(fd); });
  }
  // The thread must be joined before the fixture is destroyed, since destroying a joinable
  // std::thread ends the program. A test may have closed the server already, so close() has to
  // tolerate a second call.
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
    server_->close();
    thread_.join();
  }

  void send(std::string_view text) {
    // Expects the whole text to go out in one write, which suits short requests; the very long one
    // uses sendUntilClosed.
    ASSERT_EQ(::write(client_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Sends as much of `text` as the server reads before it hangs up: a
  // write into a socket the server stops reading may end part-way.
  void sendUntilClosed(std::string_view text) {
    while (!text.empty()) {
      // Without MSG_NOSIGNAL, writing after the server hung up would raise SIGPIPE and kill the
      // test process.
      ssize_t n = ::send(client_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads up to and including the empty line that ends a reply; "" when the
  // server closed the connection first.
  std::string reply() {
    std::string got;
    while (got.find("\n\n") == std::string::npos) {
      pollfd p{client_, POLLIN, 0};
      // A silent server yields a text that no expected reply equals, so the comparison fails and
      // shows what had arrived, instead of the test hanging.
      if (::poll(&p, 1, 5000) != 1) return "timeout:" + got;
      char buf[4096];
      ssize_t n = ::read(client_, buf, sizeof buf);
      if (n <= 0) return "";
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  std::string exchange(std::string_view request) {
    send(request);
    return reply();
  }

  // Declared before server_, which works on it: members are destroyed in reverse order, so the
  // device outlives the server.
  testing::MemoryDevice device_;
  std::unique_ptr<UapiServer> server_;
  std::thread thread_;
  int client_ = -1;
};

TEST_F(UapiConnection, SetThenGetOnOneConnection) {
  EXPECT_EQ(exchange("set=1\nprivate_key=" + hex64('1') + "\nlisten_port=51820\npublic_key=" + hex64('a') +
                     "\nendpoint=192.0.2.7:51821\nallowed_ip=100.100.0.7/32\n\n"),
            "errno=0\n\n");
  std::string got = exchange("get=1\n\n");
  // The new peer has seen no handshake or traffic, hence the zeros. The mark was never set and
  // therefore has no line.
  EXPECT_EQ(got,
            "private_key=" + hex64('1') + "\nlisten_port=51820\npublic_key=" + hex64('a') + "\npreshared_key=" +
                hex64('0') +
                "\nprotocol_version=1\nendpoint=192.0.2.7:51821\nlast_handshake_time_sec=0\n"
                "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                "allowed_ip=100.100.0.7/32\nerrno=0\n\n");
}

TEST_F(UapiConnection, BadRequestsGetAnErrnoAndChangeNothing) {
  ASSERT_EQ(exchange("set=1\nlisten_port=1000\n\n"), "errno=0\n\n");
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  // The set requests open with a valid listen_port=2000. A server that applied lines as it read
  // them would leave port 2000 behind, but the final get must still show 1000. Running all cases
  // on one connection also checks that a refused request is consumed up to its empty line, so the
  // next one starts cleanly. On Linux, 22 is EINVAL and 93 is EPROTONOSUPPORT.
  const Case cases[] = {
      {"bad hex", "set=1\nlisten_port=2000\nprivate_key=" + std::string(64, 'z') + "\n\n", "errno=22\n\n"},
      {"unknown key", "set=1\nlisten_port=2000\nsecret=1\n\n", "errno=22\n\n"},
      {"protocol version 2",
       "set=1\nlisten_port=2000\npublic_key=" + hex64('a') + "\nprotocol_version=2\n\n", "errno=93\n\n"},
      {"unknown operation", "put=1\n\n", "errno=22\n\n"},
      {"get version 2", "get=2\n\n", "errno=22\n\n"},
      {"get with a body", "get=1\nlisten_port=1\n\n", "errno=22\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.reply) << c.name;
  // Only the one good set reached the device; the connection still works.
  EXPECT_EQ(device_.applyCalls(), 1);
  EXPECT_EQ(exchange("get=1\n\n"), "listen_port=1000\nerrno=0\n\n");
}

TEST_F(UapiConnection, DeviceRefusalIsRepliedAsItsErrno) {
  device_.failApplyWith(EADDRINUSE);
  EXPECT_EQ(exchange("set=1\nlisten_port=53\n\n"), "errno=" + std::to_string(EADDRINUSE) + "\n\n");
  // A device may report its error as a negative errno; the reply carries the positive number
  // either way.
  device_.failApplyWith(-EADDRINUSE);
  EXPECT_EQ(exchange("set=1\nlisten_port=53\n\n"), "errno=" + std::to_string(EADDRINUSE) + "\n\n");
  // The failure set above stays in force for each apply until it is cleared here.
  device_.failApplyWith(std::nullopt);
  EXPECT_EQ(exchange("set=1\nlisten_port=53\n\n"), "errno=0\n\n");
}

TEST_F(UapiConnection, RequestSplitAcrossWritesIsServed) {
  // The cuts fall inside the operation word, inside a key and between the two final newlines, so
  // the server has to join reads before it looks for lines or for the end.
  send("se");
  send("t=1\nlisten_");
  send("port=9\n");
  send("\n");
  EXPECT_EQ(reply(), "errno=0\n\n");
  // Reading the device after the reply is what makes this check reliable: the request has been
  // applied by then.
  EXPECT_EQ(device_.snapshot().listenPort, 9);
}

TEST_F(UapiConnection, GarbageClosesTheConnection) {
  // Unlike put=1, which is answered with errno=22, this input gets no reply at all, only the end
  // of the stream.
  EXPECT_EQ(exchange("\x16\x03\x01 hello\n\n"), "");
}

TEST_F(UapiConnection, OverlongLineClosesTheConnection) {
  sendUntilClosed("set=1\nallowed_ip=" + std::string(100000, '1') + "\n\n");
  // Closing with input still unread may show up here as a connection reset and not as a normal end
  // of stream; reply() returns the empty text for both.
  EXPECT_EQ(reply(), "");
  EXPECT_EQ(device_.applyCalls(), 0);
}

TEST_F(UapiConnection, CloseEndsAnIdleConnection) {
  // The thread may not have entered serveConnection yet, so close() must end the connection
  // whichever of the two comes first.
  server_->close();
  // The server side closes: our read sees the end of the stream.
  EXPECT_EQ(reply(), "");
}

class UapiSocketFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/uapi-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only the parent exists at this point; listenUapiSocket has to create this directory itself.
    dir_ = root_ + "/wireguard";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit sun_path, which holds 108 bytes on Linux; these paths have 39 characters
    // plus the terminator.
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::string root_, dir_;
};

TEST_F(UapiSocketFile, ListensOwnerOnlyAndServesGet) {
  auto fd = listenUapiSocket("vy", dir_);
  ASSERT_TRUE(fd) << fd.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/vy.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // Only the bits for group and others are checked on the directory; the owner's are left open.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  testing::MemoryDevice device;
  DeviceSnapshot s;
  s.listenPort = 4242;
  device.setState(s);
  // This process plays the daemon: the connections of a round may still
  // hold their slots while the next round dials, which a process limited
  // to the shared slots would be refused.
  UapiServerOptions options;
  options.privilegedPid = ::getpid();
  UapiServer server(device, *fd, options);
  std::thread serving([&] { EXPECT_TRUE(server.serve()); });

  // A few clients at once.
  for (int round = 0; round < 3; ++round) {
    int a = connectTo(dir_ + "/vy.sock"), b = connectTo(dir_ + "/vy.sock");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Both requests go out before either reply is read, so a server that handled one connection to
    // its end before taking the next would block here.
    for (int c : {a, b}) ASSERT_EQ(::write(c, "get=1\n\n", 7), 7);
    for (int c : {a, b}) {
      std::string got;
      char buf[256];
      ssize_t n;
      while ((got.find("\n\n") == std::string::npos) && (n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, n);
      EXPECT_EQ(got, "listen_port=4242\nerrno=0\n\n");
      ::close(c);
    }
  }
  // close() makes serve() return true, and the join has to follow before the server and device
  // leave scope.
  server.close();
  serving.join();
}

TEST_F(UapiSocketFile, StaleSocketIsReplacedLiveOneRefused) {
  auto first = listenUapiSocket("vy", dir_);
  ASSERT_TRUE(first);
  // An open listening socket is enough to count as live, although nothing ever accepts on the
  // first one.
  auto second = listenUapiSocket("vy", dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), EADDRINUSE);

  ::close(*first);  // the file stays behind, nobody listens
  // Closing a listening socket does not remove its file, and bind fails on an existing path, so
  // the leftover must be recognised as dead and replaced.
  auto third = listenUapiSocket("vy", dir_);
  ASSERT_TRUE(third) << third.error().message();
  // The kernel completes the connection into the listen queue, so this succeeds without anyone
  // calling accept.
  int c = connectTo(dir_ + "/vy.sock");
  EXPECT_GE(c, 0);
  if (c >= 0) ::close(c);
  ::close(*third);
}

// A socket server on its own thread over a fresh socket file.
class UapiLimits : public UapiSocketFile {
 protected:
  // Called by the tests and not by SetUp, because each picks its own limits and one builds its own
  // server. TearDown therefore checks server_ before closing it.
  void start(UapiServerOptions options) {
    auto fd = listenUapiSocket("vy", dir_);
    ASSERT_TRUE(fd) << fd.error().message();
    DeviceSnapshot state;
    state.listenPort = 4242;
    device_.setState(state);
    server_ = std::make_unique<UapiServer>(device_, *fd, std::move(options));
    serving_ = std::thread([this] { EXPECT_TRUE(server_->serve()); });
  }
  void TearDown() override {
    if (server_) {
      server_->close();
      serving_.join();
    }
    UapiSocketFile::TearDown();
  }
  int connect() { return connectTo(dir_ + "/vy.sock"); }

  // Everything the server sends until it closes `fd`, or "timeout:" and
  // what came when it keeps it open past `guard` (a guard against a hang,
  // not a timing check).
  static std::string untilClosed(int fd, std::chrono::milliseconds guard = 10s) {
    std::string got;
    // One fixed end for the whole wait: a server that keeps sending small pieces cannot stretch
    // it.
    auto end = std::chrono::steady_clock::now() + guard;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // The remaining time is tested first because poll treats a negative timeout as waiting for
      // ever.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return "timeout:" + got;
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  // One get on `fd`: the reply, or "" when the server closed first (a
  // refused connection fails the check instead of killing the test with
  // SIGPIPE).
  static std::string get(int fd) {
    if (::send(fd, "get=1\n\n", 7, MSG_NOSIGNAL) != 7) return "";
    std::string got;
    char buf[256];
    while (got.find("\n\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return "timeout:" + got;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return "";
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  testing::MemoryDevice device_;
  std::unique_ptr<UapiServer> server_;
  std::thread serving_;
};

// The complete reply for the state that start() gives the device: a port and nothing else.
const std::string kGetReply = "listen_port=4242\nerrno=0\n\n";
const std::string kBusy = "errno=" + std::to_string(EBUSY) + "\n\n";

TEST_F(UapiLimits, IdleAndSlowFeedingClientsLoseTheirSlotAfterTheRequestTimeLimit) {
  UapiServerOptions options;
  options.requestTimeout = 300ms;
  start(std::move(options));
  int idle = connect();
  ASSERT_GE(idle, 0);
  // Bytes keep coming, each well within the limit, but the request never
  // ends: the old per-read idle timer never fired on this.
  int slow = connect();
  ASSERT_GE(slow, 0);
  std::atomic<bool> closed{false};
  std::thread feeder([&] {
    if (::write(slow, "set=1\n", 6) != 6) return;
    // A line every 20 ms is far more frequent than the 300 ms limit, so only a limit on the whole
    // request can end this connection. The loop stops by itself after about 10 s if the server
    // never hangs up.
    for (int i = 0; i < 500 && !closed; ++i) {
      if (::send(slow, "listen_port=1\n", 14, MSG_NOSIGNAL) <= 0) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_EQ(untilClosed(idle), "");
  EXPECT_EQ(untilClosed(slow), "");
  closed = true;
  // The feeder has to be finished before its descriptor is closed below, or it could write to a
  // descriptor number reused for something else.
  feeder.join();
  // The slow request never reached its empty line, so none of its settings may be applied.
  EXPECT_EQ(device_.applyCalls(), 0);

  // A prompt client is served in between requests of its own.
  int prompt = connect();
  EXPECT_EQ(get(prompt), kGetReply);
  EXPECT_EQ(get(prompt), kGetReply);
  for (int fd : {idle, slow, prompt}) ::close(fd);
}

TEST_F(UapiLimits, OneProcessHoldsAtMostItsShareOfTheSlots) {
  UapiServerOptions options;
  // Long enough that the idle connections keep their slots for the whole test and are not dropped
  // by the time limit.
  options.requestTimeout = 30s;
  start(std::move(options));
  std::vector<int> held;
  for (std::size_t i = 0; i < kUapiMaxConnectionsPerProcess; ++i) held.push_back(connect());
  int over = connect();
  ASSERT_GE(over, 0);
  // connect() itself succeeds for a client over its share; the refusal arrives as an errno reply
  // followed by the end of the stream.
  EXPECT_EQ(untilClosed(over), kBusy);
  ::close(over);
  // The ones admitted are served.
  for (int fd : held) EXPECT_EQ(get(fd), kGetReply);
  // A slot given back is taken again at once, though the connection's
  // thread may not have woken yet to see the close.
  ::close(held.back());
  held.pop_back();
  int again = connect();
  EXPECT_EQ(get(again), kGetReply);
  // And the one still held keeps its slot.
  int third = connect();
  // Only one slot was given back and the connection before this one took it, so the process is at
  // its share again.
  EXPECT_EQ(untilClosed(third), kBusy);
  for (int fd : held) ::close(fd);
  for (int fd : {again, third}) ::close(fd);
}

// Forks a child that opens `count` connections to `path`, writes one byte
// to `ready` and holds them until the write end of `release` is closed.
// Only async-signal-safe calls after the fork.
pid_t holdConnections(const std::string& path, int count, int ready, const int release[2]) {
  // Filled in before the fork, so that the child is left with system calls only.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(release[1]);  // else the child would wait on itself
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
  }
  char one = 1;
  if (::write(ready, &one, 1) != 1) ::_exit(1);
  char c;
  // Nothing is ever written to this pipe, so the read blocks until the last copy of its write end
  // is closed and then returns 0. The child's sockets stay open until it exits.
  while (::read(release[0], &c, 1) > 0) {
  }
  ::_exit(0);
}

TEST_F(UapiLimits, ThePrivilegedProcessGetsThroughATableFullOfOthers) {
  // This test process plays the server that started the device.
  UapiServerOptions options;
  options.privilegedPid = ::getpid();
  options.requestTimeout = 30s;
  start(std::move(options));
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> holders;
  // Each process may hold only its share, so filling the table takes several. The division has to
  // come out even: a remainder would leave shared slots free and the probe below would be
  // admitted.
  constexpr std::size_t kHolders = kUapiMaxConnections / kUapiMaxConnectionsPerProcess;
  for (std::size_t i = 0; i < kHolders; ++i) {
    pid_t pid = holdConnections(dir_ + "/vy.sock", kUapiMaxConnectionsPerProcess, ready[1], release);
    ASSERT_GT(pid, 0);
    holders.push_back(pid);
  }
  ::close(release[0]);
  for (std::size_t i = 0; i < kHolders; ++i) {
    char c;
    // Each child sends its byte after its last connect, so once all have been read, every holding
    // connection is ahead of the probe in the listen queue.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
  }

  // One more process finds every shared slot taken...
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir_ + "/vy.sock").c_str());
  // The probe must be another process, because this one is privileged and would be given a
  // reserved slot.
  pid_t probe = ::fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    ::alarm(10);  // an admitted probe would wait for ever: fail instead
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);  // the busy reply, then the end
    ::_exit(n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == kBusy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe was not refused as busy";

  // ...while the privileged process is served on every reserved slot.
  std::vector<int> mine;
  for (std::size_t i = 0; i < kUapiReservedConnections; ++i) {
    mine.push_back(connect());
    // Waiting for the reply proves that this connection has been admitted before the next one
    // dials.
    EXPECT_EQ(get(mine.back()), kGetReply);
  }
  int beyond = connect();
  // With both the reserved and the shared slots taken, even the privileged process is refused.
  EXPECT_EQ(untilClosed(beyond), kBusy);

  // Once the others are gone, a privileged connection beyond the reserved
  // ones takes a shared slot (its own closed connections may not have been
  // reaped yet when it dials again). The holders' slots are free as soon as
  // they have exited, whether or not the server has reaped them.
  ::close(release[1]);
  // Waiting for the exits guarantees that the children's sockets are closed before the next
  // connection is judged.
  for (pid_t pid : holders) ::waitpid(pid, nullptr, 0);
  int overflow = connect();
  EXPECT_EQ(get(overflow), kGetReply) << "no shared slot for the privileged process";
  for (int fd : mine) ::close(fd);
  for (int fd : {overflow, beyond, ready[0], ready[1]}) ::close(fd);
}

// A target whose every call throws, as a bug deep in the device might.
class ThrowingTarget : public UapiTarget {
 public:
  // The test below sends only get requests, so it reaches snapshot() and not this.
  util::Status apply(const DeviceConfig&) override { throw std::runtime_error("apply broke"); }
  DeviceSnapshot snapshot() const override { throw std::runtime_error("snapshot broke"); }
};

TEST_F(UapiLimits, AThrowingRequestEndsItsConnectionWithAnErrorAndServingGoesOn) {
  auto fd = listenUapiSocket("vy", dir_);
  ASSERT_TRUE(fd);
  ThrowingTarget target;
  std::vector<std::string> failures;
  std::mutex mu;
  UapiServerOptions options;
  // Failures are reported while the server is running on other threads, hence the lock. The list,
  // the mutex and the target are declared before the server so that they outlive it.
  options.onFailure = [&](const std::string& what) {
    std::lock_guard lock(mu);
    failures.push_back(what);
  };
  UapiServer server(target, *fd, std::move(options));
  std::thread serving([&] { EXPECT_TRUE(server.serve()); });
  for (int round = 0; round < 3; ++round) {
    // Each ended connection's slot is free before its client sees the end.
    int c = connect();
    ASSERT_EQ(::send(c, "get=1\n\n", 7, MSG_NOSIGNAL), 7);
    // The exception ends as an EIO reply and a closed connection, and the next round shows that
    // the server still accepts.
    EXPECT_EQ(untilClosed(c), "errno=" + std::to_string(EIO) + "\n\n");
    ::close(c);
  }
  server.close();
  serving.join();
  // One report for each of the three rounds. The list is read without the lock, which relies on
  // serving having ended with the join above.
  EXPECT_EQ(failures.size(), 3u);
}

}  // namespace
}  // namespace veyra::wg
