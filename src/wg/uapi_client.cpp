// The user-space backend of the configuration client: "get=1" or "set=1"
// in the text protocol that uapi.hpp formats and parses, on a connection to
// <dir>/<name>.sock that the client keeps for its next calls.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>

#include "util/fd.hpp"
#include "wg/config_client.hpp"
#include "wg/crypto.hpp"
#include "wg/uapi.hpp"

namespace veyra::wg {
namespace {

// A device that stops answering must not hang the server's jobs: every
// read and write on the socket gives up after this long.
constexpr int kSocketTimeoutSeconds = 5;
// A get reply costs a few hundred bytes per peer; this bounds what a
// confused or hostile socket can make us buffer.
constexpr std::size_t kMaxReplySize = 64 * 1024 * 1024;
// A device with every connection slot taken answers EBUSY; a call waits
// 5, 10, 15 ... ms between attempts, about 1 s in all, before it gives up
// with that answer.
constexpr int kBusyAttempts = 20;
constexpr std::chrono::milliseconds kBusyPause{5};

util::Error notFound(const std::string& name) {
  return util::Error("wireguard device " + name + ": file does not exist", ENOENT);
}

util::Result<int> connectTo(const std::string& path, const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return util::fail("socket path too long: " + path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(util::systemError("socket", errno));
  timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    // No socket, or one left behind by a process that is gone.
    if (err == ENOENT || err == ECONNREFUSED) return util::fail(notFound(name));
    return util::fail(util::systemError("connect " + path, err));
  }
  return fd;
}

util::Status sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::systemError("write to configuration socket", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return util::ok();
}

// Reads up to and including the empty line that ends every reply.
util::Result<std::string> readReply(int fd) {
  std::string reply;
  char chunk[64 * 1024];
  std::size_t searched = 0;  // no "\n\n" starts before this
  while (true) {
    // The reply ends at its first empty line. Only the new bytes (and the
    // one before them) are searched: a search from the start on every
    // chunk made reading a device of thousands of peers quadratic.
    if (reply.find("\n\n", searched) != std::string::npos) return reply;
    searched = reply.empty() ? 0 : reply.size() - 1;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::systemError("read from configuration socket", errno));
    }
    if (n == 0 && reply.empty()) return util::fail("configuration socket closed without a reply", ECONNRESET);
    if (n == 0) return util::fail("configuration socket closed before the reply ended", EPROTO);
    reply.append(chunk, static_cast<std::size_t>(n));
    if (reply.size() > kMaxReplySize) return util::fail("configuration reply too large", EPROTO);
  }
}

class UapiConfigClient final : public ConfigClient {
 public:
  explicit UapiConfigClient(std::string dir) : dir_(std::move(dir)) {}

  util::Result<DeviceSnapshot> GetDevice(const std::string& name) override {
    auto reply = exchange(name, "get=1\n\n");
    if (!reply) return util::fail(reply.error());
    auto device = parseGetReply(*reply);
    if (!device) return util::fail(device.error());
    device->name = name;
    // The protocol leaves the public key out; it follows from the private.
    if (device->privateKey) {
      Key pub;
      if (publicKeyOf(*device->privateKey, pub)) device->publicKey = pub;
    }
    return device;
  }

  util::Status SetDevice(const std::string& name, const DeviceConfig& change) override {
    auto reply = exchange(name, formatSetRequest(change));
    if (!reply) return util::fail(reply.error());
    // A set reply is the errno line alone, which the get parser reads too.
    auto parsed = parseGetReply(*reply);
    if (!parsed) return util::fail(parsed.error());
    return util::ok();
  }

 private:
  util::Result<std::string> exchange(const std::string& name, const std::string& request) {
    // A name with a slash would reach outside the socket directory.
    if (name.empty() || name.find('/') != std::string::npos) return util::fail(notFound(name));
    static const std::string busy = formatErrnoReply(EBUSY);
    for (int attempt = 1;; ++attempt) {
      auto reply = exchangeOnce(name, request);
      // Every slot was taken (the device answers at once and closes, so
      // the write may also meet a closed socket): the slots free up as
      // the calls ahead end, and a later attempt gets through.
      const bool turnedAway =
          reply ? *reply == busy : (reply.error().code() == EPIPE || reply.error().code() == ECONNRESET);
      if (!turnedAway || attempt == kBusyAttempts) return reply;
      std::this_thread::sleep_for(kBusyPause * attempt);
    }
  }

  util::Result<std::string> exchangeOnce(const std::string& name, const std::string& request) {
    // The kept connection first. The device closes a connection idle for a
    // few seconds, and a restarted device leaves it pointing at nothing;
    // either way it closes before reading a request, so the request was not
    // applied and goes again on a fresh connection.
    if (conn_.get() >= 0 && connName_ == name) {
      auto reply = exchangeOn(conn_.get(), request);
      if (reply) return reply;
      conn_.reset();
      if (!closedUnread(reply.error())) return reply;
    }
    conn_.reset();
    auto fd = connectTo(uapiSocketPath(name, dir_), name);
    if (!fd) return util::fail(fd.error());
    util::UniqueFd fresh(*fd);
    auto reply = exchangeOn(fresh.get(), request);
    // A busy device answers and closes: that connection is not worth keeping.
    static const std::string busy = formatErrnoReply(EBUSY);
    if (reply && *reply != busy) {
      conn_ = std::move(fresh);
      connName_ = name;
    }
    return reply;
  }

  static util::Result<std::string> exchangeOn(int fd, const std::string& request) {
    if (auto st = sendAll(fd, request); !st) return util::fail(st.error());
    return readReply(fd);
  }

  static bool closedUnread(const util::Error& e) {
    auto code = e.code();
    return code && (*code == EPIPE || *code == ECONNRESET);
  }

  std::string dir_;
  util::UniqueFd conn_;
  std::string connName_;
};

}  // namespace

std::unique_ptr<ConfigClient> makeUapiConfigClient(std::string_view socketDir) {
  return std::make_unique<UapiConfigClient>(std::string(socketDir));
}

}  // namespace veyra::wg
