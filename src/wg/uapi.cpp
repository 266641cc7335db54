#include "wg/uapi.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "codec/base64.hpp"
#include "wg/crypto.hpp"

namespace veyra::wg {
namespace {

// Longest line we accept. The longest valid one is an IPv6 allowed_ip or
// endpoint (well under 100 bytes); a little room, then it is not our
// protocol.
constexpr std::size_t kMaxLineBytes = 512;
// Largest set request. A full install of a big server carries a few
// thousand peers of a few hundred bytes each; anything far beyond that is
// a client gone wrong and would only cost memory.
constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;

using Deadline = std::chrono::steady_clock::time_point;

// Milliseconds left until `deadline` for poll(), 0 once it has passed.
int msUntil(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Largest handshake time a reply may carry: what the system clock holds,
// and a nanosecond part below one second.
constexpr std::int64_t kMaxHandshakeSec =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
constexpr std::int64_t kMaxHandshakeNsec = 999'999'999;

util::Error parseError(std::string message, int errnum = EINVAL) {
  return util::Error(std::move(message), errnum);
}

template <class T>
std::optional<T> parseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Key> parseKey(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto raw = codec::hexDecode(text);
  if (!raw) return std::nullopt;
  Key key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

std::string hexKey(const Key& key) {
  return codec::hexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Calls `line(key, value)` for each "key=value\n" line of `text`; a line
// without "=" fails.
template <class F>
util::Status forEachLine(std::string_view text, F&& line) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view one = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto eq = one.find('=');
    if (eq == std::string_view::npos) return util::fail(parseError("line without '='"));
    if (auto st = line(one.substr(0, eq), one.substr(eq + 1)); !st) return st;
  }
  return util::ok();
}

}  // namespace

std::string uapiSocketPath(std::string_view name, std::string_view dir) {
  std::string path(dir);
  path += '/';
  path += name;
  path += ".sock";
  return path;
}

std::optional<UdpEndpoint> parseEndpoint(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6
  }
  auto address = util::IpAddr::parse(host);
  auto number = parseDecimal<std::uint16_t>(port);
  if (!address || !number) return std::nullopt;
  return UdpEndpoint{*address, *number};
}

std::string formatEndpoint(const UdpEndpoint& endpoint) {
  if (endpoint.address.isV4()) return endpoint.address.toText() + ":" + std::to_string(endpoint.port);
  return "[" + endpoint.address.toText() + "]:" + std::to_string(endpoint.port);
}

std::string formatSetRequest(const DeviceConfig& change) {
  std::string out = "set=1\n";
  if (change.privateKey) out += "private_key=" + hexKey(*change.privateKey) + "\n";
  if (change.listenPort) out += "listen_port=" + std::to_string(*change.listenPort) + "\n";
  if (change.firewallMark) out += "fwmark=" + std::to_string(*change.firewallMark) + "\n";
  if (change.replacePeers) out += "replace_peers=true\n";
  for (const auto& peer : change.peers) {
    out += "public_key=" + hexKey(peer.publicKey) + "\n";
    if (peer.remove) out += "remove=true\n";
    if (peer.updateOnly) out += "update_only=true\n";
    if (peer.presharedKey) out += "preshared_key=" + hexKey(*peer.presharedKey) + "\n";
    if (peer.endpoint) out += "endpoint=" + formatEndpoint(*peer.endpoint) + "\n";
    if (peer.persistentKeepaliveInterval)
      out += "persistent_keepalive_interval=" + std::to_string(peer.persistentKeepaliveInterval->count()) + "\n";
    if (peer.replaceAllowedIps) out += "replace_allowed_ips=true\n";
    for (const auto& net : peer.allowedIps) out += "allowed_ip=" + net.toText() + "\n";
  }
  out += "\n";
  return out;
}

util::Result<DeviceConfig> parseSetRequest(std::string_view lines) {
  DeviceConfig change;
  PeerConfig* peer = nullptr;
  auto flag = [](std::string_view key, std::string_view value, bool& target) -> util::Status {
    // The protocol only ever sends "true"; anything else is a client bug.
    if (value != "true") return util::fail(parseError("invalid value for " + std::string(key)));
    target = true;
    return util::ok();
  };
  auto st = forEachLine(lines, [&](std::string_view key, std::string_view value) -> util::Status {
    if (key == "public_key") {
      auto k = parseKey(value);
      if (!k) return util::fail(parseError("invalid public_key"));
      peer = &change.peers.emplace_back();
      peer->publicKey = *k;
      return util::ok();
    }
    if (!peer) {
      if (key == "private_key") {
        auto k = parseKey(value);
        if (!k) return util::fail(parseError("invalid private_key"));
        change.privateKey = *k;
      } else if (key == "listen_port") {
        auto port = parseDecimal<std::uint16_t>(value);
        if (!port) return util::fail(parseError("invalid listen_port"));
        change.listenPort = *port;
      } else if (key == "fwmark") {
        auto mark = parseDecimal<std::uint32_t>(value);
        if (!mark) return util::fail(parseError("invalid fwmark"));
        change.firewallMark = *mark;
      } else if (key == "replace_peers") {
        return flag(key, value, change.replacePeers);
      } else {
        return util::fail(parseError("unknown device key " + std::string(key)));
      }
      return util::ok();
    }
    if (key == "remove") return flag(key, value, peer->remove);
    if (key == "update_only") return flag(key, value, peer->updateOnly);
    if (key == "replace_allowed_ips") return flag(key, value, peer->replaceAllowedIps);
    if (key == "preshared_key") {
      auto k = parseKey(value);
      if (!k) return util::fail(parseError("invalid preshared_key"));
      peer->presharedKey = *k;
    } else if (key == "endpoint") {
      auto ep = parseEndpoint(value);
      if (!ep) return util::fail(parseError("invalid endpoint"));
      peer->endpoint = std::move(*ep);
    } else if (key == "persistent_keepalive_interval") {
      auto seconds = parseDecimal<std::uint16_t>(value);
      if (!seconds) return util::fail(parseError("invalid persistent_keepalive_interval"));
      peer->persistentKeepaliveInterval = std::chrono::seconds(*seconds);
    } else if (key == "allowed_ip") {
      auto net = util::IpNet::parseCidr(value);
      if (!net) return util::fail(parseError("invalid allowed_ip"));
      peer->allowedIps.push_back(std::move(*net));
    } else if (key == "protocol_version") {
      if (value != "1") return util::fail(parseError("unsupported protocol_version", EPROTONOSUPPORT));
    } else {
      return util::fail(parseError("unknown peer key " + std::string(key)));
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return change;
}

namespace {

// "name=value\n" lines appended in place: a read of a device with
// thousands of peers wrote a dozen temporary strings per peer.
struct ReplyWriter {
  std::string& out;
  void text(std::string_view name, std::string_view value) {
    out.append(name);
    out.push_back('=');
    out.append(value);
    out.push_back('\n');
  }
  template <class Integer>
  void number(std::string_view name, Integer value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  // Through the constant-time encoder: the private and preshared keys are
  // written here too.
  void key(std::string_view name, const Key& k) { text(name, hexKey(k)); }
};

}  // namespace

std::string formatGetReply(const DeviceSnapshot& device) {
  std::string out;
  out.reserve(256 + device.peers.size() * 320);
  ReplyWriter w{out};
  if (device.privateKey && !isZero(*device.privateKey)) w.key("private_key", *device.privateKey);
  w.number("listen_port", device.listenPort);
  if (device.firewallMark != 0) w.number("fwmark", device.firewallMark);
  for (const auto& peer : device.peers) {
    w.key("public_key", peer.publicKey);
    w.key("preshared_key", peer.presharedKey.value_or(Key{}));
    w.number("protocol_version", peer.protocolVersion);
    if (peer.endpoint) w.text("endpoint", formatEndpoint(*peer.endpoint));
    std::int64_t sec = 0, nsec = 0;
    if (peer.lastHandshake) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(peer.lastHandshake->time_since_epoch()).count();
      sec = ns / 1'000'000'000;
      nsec = ns % 1'000'000'000;
    }
    w.number("last_handshake_time_sec", sec);
    w.number("last_handshake_time_nsec", nsec);
    w.number("tx_bytes", peer.txBytes);
    w.number("rx_bytes", peer.rxBytes);
    w.number("persistent_keepalive_interval", peer.persistentKeepaliveInterval.count());
    for (const auto& net : peer.allowedIps) w.text("allowed_ip", net.toText());
  }
  out += "errno=0\n\n";
  return out;
}

util::Result<DeviceSnapshot> parseGetReply(std::string_view reply) {
  // Up to the empty line that ends the reply.
  auto end = reply.find("\n\n");
  if (end == std::string_view::npos) return util::fail(parseError("truncated reply", EPROTO));
  std::string_view lines = reply.substr(0, end + 1);

  DeviceSnapshot device;
  PeerSnapshot* peer = nullptr;
  std::optional<int> errnum;
  std::int64_t handshakeSec = 0, handshakeNsec = 0;
  auto finishPeer = [&] {
    if (peer && (handshakeSec != 0 || handshakeNsec != 0)) {
      peer->lastHandshake = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(handshakeSec) + std::chrono::nanoseconds(handshakeNsec)));
    }
    handshakeSec = handshakeNsec = 0;
  };
  auto bad = [](std::string_view key) { return util::fail(parseError("invalid " + std::string(key), EPROTO)); };
  auto st = forEachLine(lines, [&](std::string_view key, std::string_view value) -> util::Status {
    if (key == "errno") {
      auto n = parseDecimal<int>(value);
      if (!n) return bad(key);
      errnum = *n;
    } else if (key == "public_key") {
      finishPeer();
      auto k = parseKey(value);
      if (!k) return bad(key);
      peer = &device.peers.emplace_back();
      peer->publicKey = *k;
    } else if (!peer) {
      if (key == "private_key") {
        auto k = parseKey(value);
        if (!k) return bad(key);
        device.privateKey = *k;
      } else if (key == "listen_port") {
        auto n = parseDecimal<std::uint16_t>(value);
        if (!n) return bad(key);
        device.listenPort = *n;
      } else if (key == "fwmark") {
        auto n = parseDecimal<std::uint32_t>(value);
        if (!n) return bad(key);
        device.firewallMark = *n;
      }
      // Keys added by later versions of the protocol are skipped.
    } else if (key == "preshared_key") {
      auto k = parseKey(value);
      if (!k) return bad(key);
      if (!isZero(*k)) peer->presharedKey = *k;
    } else if (key == "endpoint") {
      auto ep = parseEndpoint(value);
      if (!ep) return bad(key);
      peer->endpoint = std::move(*ep);
    } else if (key == "allowed_ip") {
      auto net = util::IpNet::parseCidr(value);
      if (!net) return bad(key);
      peer->allowedIps.push_back(std::move(*net));
    } else if (key == "persistent_keepalive_interval") {
      auto n = parseDecimal<std::uint16_t>(value);
      if (!n) return bad(key);
      peer->persistentKeepaliveInterval = std::chrono::seconds(*n);
    } else if (key == "last_handshake_time_sec" || key == "last_handshake_time_nsec") {
      auto n = parseDecimal<std::int64_t>(value);
      if (!n) return bad(key);
      // Beyond these the conversion to a clock time would overflow.
      bool sec = key == "last_handshake_time_sec";
      if (*n > (sec ? kMaxHandshakeSec : kMaxHandshakeNsec)) return bad(key);
      (sec ? handshakeSec : handshakeNsec) = *n;
    } else if (key == "tx_bytes" || key == "rx_bytes") {
      auto n = parseDecimal<std::uint64_t>(value);
      if (!n) return bad(key);
      (key == "tx_bytes" ? peer->txBytes : peer->rxBytes) = *n;
    } else if (key == "protocol_version") {
      auto n = parseDecimal<int>(value);
      if (!n) return bad(key);
      peer->protocolVersion = *n;
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  finishPeer();
  if (!errnum) return util::fail(parseError("reply without errno", EPROTO));
  if (*errnum != 0) return util::fail(util::Error("device replied errno=" + std::to_string(*errnum), *errnum));
  return device;
}

std::string formatErrnoReply(int errnum) { return "errno=" + std::to_string(errnum) + "\n\n"; }

util::Result<int> listenUapiSocket(std::string_view name, std::string_view dir) {
  std::string dirPath(dir);
  if (::mkdir(dirPath.c_str(), 0700) != 0 && errno != EEXIST)
    return util::fail(util::systemError("mkdir " + dirPath, errno));
  std::string path = uapiSocketPath(name, dir);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return util::fail(util::Error("socket path too long: " + path, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(util::systemError("socket", errno));
  auto failClose = [&](const std::string& what, int errnum) {
    ::close(fd);
    return util::fail(util::systemError(what, errnum));
  };

  // An existing socket file either belongs to a running device (refuse) or
  // is left over from one that died (replace it).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return failClose("listen " + path, EEXIST);
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) return failClose("listen " + path, EADDRINUSE);
    ::unlink(path.c_str());
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failClose("bind " + path, errno);
  // The directory we make is owner-only, so the moment between bind and
  // chmod exposes nothing there; in a shared directory it is as short as
  // we can make it.
  if (::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return failClose("chmod " + path, e);
  }
  if (::listen(fd, 16) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return failClose("listen " + path, e);
  }
  return fd;
}

UapiServer::UapiServer(UapiTarget& target, int listenFd, UapiServerOptions options)
    : target_(target),
      options_(std::move(options)),
      listenFd_(listenFd),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      finishedFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

UapiServer::~UapiServer() {
  close();
  reapFinished(/*all=*/true);
}

void UapiServer::close() {
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  // The eventfd stays readable, so every poller sees it.
  (void)!::write(stopFd_.get(), &one, sizeof one);
}

void UapiServer::reapFinished(bool all) {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (all || it->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : finished) {
    c.thread.join();
    ::close(c.fd);
  }
}

bool UapiServer::holdsSlot(const Connection& c) {
  if (c.done) return false;
  // A client that closes its connection and dials again must not be
  // refused because the connection's thread has not yet woken to see the
  // end. The order of the checks matters: once the peer has hung up no
  // byte arrives any more, so an empty queue then stays empty, and a
  // thread still idle after that can only read the end of the stream (it
  // clears the flag before every read). Anything else keeps the slot, so
  // the bound on threads doing work stays exact.
  pollfd p{c.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLHUP)) return true;
  int queued = 0;
  if (::ioctl(c.fd, FIONREAD, &queued) != 0 || queued != 0) return true;
  return !c.idle;
}

UapiServer::Slot UapiServer::slotFor(pid_t pid, bool privileged) const {
  std::size_t shared = 0, reserved = 0, same = 0;
  for (const auto& c : connections_) {
    if (!holdsSlot(c)) continue;
    (c.reservedSlot ? reserved : shared)++;
    if (c.pid == pid && !c.reservedSlot) ++same;
  }
  if (privileged) {
    if (reserved < kUapiReservedConnections) return Slot::kReserved;
    return shared < kUapiMaxConnections ? Slot::kShared : Slot::kNone;
  }
  return shared < kUapiMaxConnections && same < kUapiMaxConnectionsPerProcess ? Slot::kShared : Slot::kNone;
}

util::Status UapiServer::serve() {
  while (!closed_) {
    reapFinished(/*all=*/false);
    // Always accepting, also with every slot taken: the privileged process
    // must get through, and everyone else learns at once that the server
    // is busy instead of waiting in the backlog.
    pollfd fds[3] = {{listenFd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}, {finishedFd_.get(), POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::systemError("poll", errno));
    }
    if (closed_) break;
    if (fds[2].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(finishedFd_.get(), &count, sizeof count);
    }
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return util::fail(util::systemError("accept", errno));
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) peer.pid = 0;
    bool privileged = options_.privilegedPid != 0 && peer.pid == options_.privilegedPid;
    reapFinished(/*all=*/false);
    std::lock_guard lock(mu_);
    Slot slot = slotFor(peer.pid, privileged);
    if (slot == Slot::kNone) {
      auto busy = formatErrnoReply(EBUSY);
      (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    auto& c = connections_.emplace_back();
    c.fd = fd;
    c.pid = peer.pid;
    c.reservedSlot = slot == Slot::kReserved;
    c.thread = std::thread([this, &c] {
      serveUntilEnd(c.fd, &c.idle);
      // The slot is free before the client can see the end; the descriptor
      // itself is closed when the connection is reaped.
      c.done = true;
      ::shutdown(c.fd, SHUT_RDWR);
      std::uint64_t one = 1;
      (void)!::write(finishedFd_.get(), &one, sizeof one);
    });
  }
  return util::ok();
}

namespace {

enum class ReadResult { kLine, kEof, kGarbage };

// Reads one line (without its "\n") from `fd` into `line`, keeping
// whatever follows it in `buffer`; the end of the stream once `deadline`
// has passed. `idle` (may be null) is set while it waits for bytes with no
// whole line in hand, and cleared before any is read; the end of a stream
// whose peer has gone leaves it set.
ReadResult readLine(int fd, int stopFd, Deadline deadline, std::string& buffer, std::string& line,
                    std::atomic<bool>* idle) {
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      if (nl > kMaxLineBytes) return ReadResult::kGarbage;
      line.assign(buffer, 0, nl);
      buffer.erase(0, nl + 1);
      if (line.find('\0') != std::string::npos) return ReadResult::kGarbage;
      return ReadResult::kLine;
    }
    if (buffer.size() > kMaxLineBytes) return ReadResult::kGarbage;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (idle) idle->store(true);
    int n = ::poll(fds, 2, msUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (fds[1].revents & POLLIN)) return ReadResult::kEof;
    if (idle) {
      // The end of the stream is seen without a read, and the connection
      // stays idle until it ends: a client that hangs up and dials again
      // at once must find this slot free, also while this thread wakes.
      int queued = 0;
      if ((fds[0].revents & POLLHUP) && ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) return ReadResult::kEof;
      idle->store(false);
    }
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return ReadResult::kEof;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

// False when the peer is gone or has not taken the data by `deadline`: a
// client that never reads its reply must not hold the slot either.
bool writeAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int left = msUntil(deadline);
      if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void UapiServer::serveConnection(int fd) {
  serveUntilEnd(fd, nullptr);
  ::close(fd);
}

void UapiServer::serveUntilEnd(int fd, std::atomic<bool>* idle) {
  std::string buffer;
  // The barrier of the connection's thread: whatever a request makes the
  // device or the parser throw ends this connection, not the process.
  try {
    while (!closed_ && handleOne(fd, buffer, idle)) {
    }
  } catch (...) {
    auto reply = formatErrnoReply(EIO);
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (options_.onFailure) {
      try {
        options_.onFailure("configuration request failed with an exception");
      } catch (...) {
      }
    }
  }
}

// One operation; false ends the connection.
bool UapiServer::handleOne(int fd, std::string& buffer, std::atomic<bool>* idle) {
  auto deadline = std::chrono::steady_clock::now() + options_.requestTimeout;
  std::string line;
  if (readLine(fd, stopFd_.get(), deadline, buffer, line, idle) != ReadResult::kLine) return false;
  auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  std::string_view op(line);

  // The operation's lines, up to the empty line that ends it.
  std::string body;
  for (;;) {
    std::string next;
    if (readLine(fd, stopFd_.get(), deadline, buffer, next, idle) != ReadResult::kLine) return false;
    if (next.empty()) break;
    if (body.size() + next.size() + 1 > kMaxRequestBytes) return false;
    body += next;
    body += '\n';
  }

  // The reply gets a time limit of its own, counted once it is ready. The
  // request is done by then: a client that hangs up after reading the
  // reply leaves nothing in hand, unless it sent the next request along.
  auto reply = [&](const std::string& text) {
    if (idle && buffer.find('\n') == std::string::npos) idle->store(true);
    return writeAll(fd, text, std::chrono::steady_clock::now() + options_.requestTimeout);
  };
  if (op == "get=1") {
    if (!body.empty()) return reply(formatErrnoReply(EINVAL));
    return reply(formatGetReply(target_.snapshot()));
  }
  if (op == "set=1") {
    auto change = parseSetRequest(body);
    if (!change) return reply(formatErrnoReply(change.error().code().value_or(EINVAL)));
    auto st = target_.apply(*change);
    if (!st) {
      // Devices report errno-style codes, some of them negated.
      int errnum = std::abs(st.error().code().value_or(EIO));
      return reply(formatErrnoReply(errnum == 0 ? EIO : errnum));
    }
    return reply(formatErrnoReply(0));
  }
  return reply(formatErrnoReply(EINVAL));
}

}  // namespace veyra::wg
