/*
 * Runs the configuration client against real Unix sockets in a temporary directory. Most tests put
 * a UapiServer with an in-memory device on its own thread, then write and read settings through
 * the client and compare the two. Others leave a dead socket file or send a fixed, broken reply,
 * and check that the client returns an error. In each test the directory is declared before the
 * server, so it is removed only after the server has stopped.
 */
#include "wg/config_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "memory_device.hpp"
#include "wg/crypto.hpp"
#include "wg/uapi.hpp"
#include "cidr.hpp"
#include "filled_key.hpp"

// The user-space backend against our own configuration socket server and
// against sockets that misbehave.
namespace veyra::wg {
namespace {

using namespace std::chrono_literals;

using testing::keyOf;
using testing::net;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/veyra-cfgclient-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A device "vy" served on a socket in a private directory.
class ServedDevice {
 public:
  explicit ServedDevice(const std::string& dir) {
    // The socket is opened here and not on the thread, so a failure shows up in the constructor
    // and a client need not wait for the thread to create it.
    auto fd = listenUapiSocket("vy", dir);
    EXPECT_TRUE(fd) << fd.error().message();
    server_ = std::make_unique<UapiServer>(device, *fd);
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~ServedDevice() {
    // Has to come before the join, which waits for serve() to return.
    server_->close();
    thread_.join();
  }
  // Declared before server_, which works on it, so it is destroyed after the server.
  testing::MemoryDevice device;

 private:
  std::unique_ptr<UapiServer> server_;
  std::thread thread_;
};

// Accepts one connection on <dir>/<name>.sock, reads whatever comes, then
// writes `reply` and closes.
class ScriptedSocket {
 public:
  ScriptedSocket(const std::string& dir, const std::string& name, std::string reply) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/" + name + ".sock";
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    // The thread owns the reply text, since the constructor's argument is gone by the time a
    // client connects. Binding and listening are already done, so an early connection waits in the
    // queue.
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      (void)::recv(c, buf, sizeof buf, 0);
      // With MSG_NOSIGNAL a client that has already hung up causes a failed send instead of a
      // SIGPIPE that would end the test process. For an empty reply the client sees only the end
      // of the stream.
      if (!reply.empty()) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The thread sits in accept until somebody connects, so a test must make one connection or this
  // join never returns.
  ~ScriptedSocket() {
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

// Sends a full device and peer configuration through the socket and expects each value back
// unchanged. The public key is not part of what is sent, so it is compared with one computed
// separately from the same private key.
TEST(UapiConfigClient, SetThenGetRoundTripsAndDerivesThePublicKey) {
  TempDir dir;
  ServedDevice served(dir.path());
  auto client = makeUapiConfigClient(dir.path());

  DeviceConfig change;
  change.privateKey = keyOf(0x11);
  change.listenPort = 51920;
  change.replacePeers = true;
  PeerConfig peer;
  peer.publicKey = keyOf(0xaa);
  peer.endpoint = UdpEndpoint{*util::IpAddr::parse("10.0.0.2"), 51820};
  peer.persistentKeepaliveInterval = 20s;
  peer.replaceAllowedIps = true;
  peer.allowedIps = {net("100.100.3.4/32"), net("192.168.10.0/24")};
  change.peers = {peer};
  auto st = client->SetDevice("vy", change);
  ASSERT_TRUE(st) << st.error().message();

  auto device = client->GetDevice("vy");
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(device->name, "vy");
  EXPECT_EQ(device->privateKey, keyOf(0x11));
  Key expectedPublic;
  ASSERT_TRUE(publicKeyOf(keyOf(0x11), expectedPublic));
  EXPECT_EQ(device->publicKey, expectedPublic);
  EXPECT_EQ(device->listenPort, 51920);
  ASSERT_EQ(device->peers.size(), 1u);
  EXPECT_EQ(device->peers[0].publicKey, keyOf(0xaa));
  EXPECT_EQ(device->peers[0].endpoint, peer.endpoint);
  EXPECT_EQ(device->peers[0].persistentKeepaliveInterval, 20s);
  EXPECT_EQ(device->peers[0].allowedIps, peer.allowedIps);
}

TEST(UapiConfigClient, ReportsHandshakeAndCounters) {
  TempDir dir;
  ServedDevice served(dir.path());
  DeviceSnapshot state;
  state.listenPort = 51920;
  PeerSnapshot p;
  p.publicKey = keyOf(0xaa);
  // A whole number of seconds, compared for exact equality after the trip through the text
  // protocol.
  p.lastHandshake = std::chrono::system_clock::time_point(1'700'000'000s);
  p.rxBytes = 4096;
  p.txBytes = 8192;
  state.peers = {p};
  // Puts the state straight into the served device, because a handshake time and byte counters are
  // results of traffic and not settings.
  served.device.setState(state);

  auto device = makeUapiConfigClient(dir.path())->GetDevice("vy");
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_FALSE(device->privateKey);
  EXPECT_FALSE(device->publicKey) << "no private key, no public key";
  ASSERT_EQ(device->peers.size(), 1u);
  EXPECT_EQ(device->peers[0].lastHandshake, p.lastHandshake);
  EXPECT_EQ(device->peers[0].rxBytes, 4096u);
  EXPECT_EQ(device->peers[0].txBytes, 8192u);
}

TEST(UapiConfigClient, DeviceRefusalKeepsItsErrno) {
  TempDir dir;
  ServedDevice served(dir.path());
  // The device refuses the change on the server side, so the errno has to cross the socket in the
  // reply and come out as the client's own error code.
  served.device.failApplyWith(EADDRINUSE);
  DeviceConfig change;
  change.listenPort = 1;
  auto st = makeUapiConfigClient(dir.path())->SetDevice("vy", change);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), EADDRINUSE);
}

TEST(UapiConfigClient, MissingDevicesAreNotFound) {
  TempDir dir;
  // A socket file nobody listens on any more, as a killed process leaves it.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir.path() + "/stale.sock";
    std::strcpy(addr.sun_path, path.c_str());
    // bind creates the file and closing the descriptor leaves it there. Connecting to it is
    // refused, which differs from a missing file, yet the client must report ENOENT for both.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto client = makeUapiConfigClient(dir.path());
  // Besides the missing and the dead socket, the empty name and one that would lead out of the
  // directory are also plain "not found", for reading and for writing.
  for (const char* name : {"absent", "stale", "", "../etc/x"}) {
    SCOPED_TRACE(name);
    auto device = client->GetDevice(name);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().code(), ENOENT);
    auto st = client->SetDevice(name, DeviceConfig{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), ENOENT);
  }
}

TEST(UapiConfigClient, BrokenRepliesAreErrorsNotCrashes) {
  struct Case {
    const char* name;
    // The first four replies break the protocol in different places. The garbage key comes with
    // errno=0, so a success line must not hide a bad value. The last reply is well formed but
    // reports a failure.
    std::string reply;
  } cases[] = {{"closed without a word", ""},
               {"reply cut short", "listen_port=51920\n"},
               {"no errno line", "listen_port=51920\n\n"},
               {"garbage key", "public_key=zz\nerrno=0\n\n"},
               {"device errno", "errno=19\n\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, because the socket file of the previous case would make bind
    // fail on the same path.
    TempDir dir;
    ScriptedSocket sock(dir.path(), "vy", c.reply);
    // This call also makes the one connection that the scripted socket waits for.
    auto device = makeUapiConfigClient(dir.path())->GetDevice("vy");
    EXPECT_FALSE(device);
  }
}

TEST(SystemConfigClient, FallsBackToTheSocketForUserSpaceDevices) {
  // With or without the kernel module on this machine, a name the kernel
  // has no WireGuard link for is looked up on the socket.
  TempDir dir;
  ServedDevice served(dir.path());
  DeviceConfig change;
  change.listenPort = 51999;
  auto client = openConfigClient(dir.path());
  ASSERT_TRUE(client);
  auto st = (*client)->SetDevice("vy", change);
  ASSERT_TRUE(st) << st.error().message();
  auto device = (*client)->GetDevice("vy");
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(device->listenPort, 51999);

  // Neither the kernel nor the socket directory knows this name, so the fallback must still end in
  // ENOENT.
  auto missing = (*client)->GetDevice("vyabsent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
}

}  // namespace
}  // namespace veyra::wg
