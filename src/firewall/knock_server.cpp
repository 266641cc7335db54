#include "firewall/knock_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "util/text.hpp"
#include "firewall/firewall.hpp"
#include "firewall/ipset.hpp"
#include "log/log_limit.hpp"
#include "log/logger.hpp"

namespace veyra::firewall {
namespace {

// Byte-for-byte equality whose time does not depend on where the texts
// differ, so response timing cannot be used to guess the code one byte at
// a time. Only the lengths are compared plainly.
bool sameCode(std::string_view received, std::string_view expected) {
  if (received.size() != expected.size()) return false;
  return CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

// The sender's address; empty for a family other than IPv4 or IPv6.
util::IpAddr sourceOf(const sockaddr_storage& from) {
  return util::IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&from)).value_or(util::IpAddr{});
}

}  // namespace

KnockServer::KnockServer(std::string knockCode, KnockOptions options)
    : code_(std::move(knockCode)),
      key_(knockKey(code_)),
      options_(withDefaults(std::move(options))),
      nonces_(options_.nonceCapacity),
      refusedLines_(logs::kFloodLineEvery, logs::kFloodLineBurst, options_.clock) {}

KnockOptions KnockServer::withDefaults(KnockOptions options) {
  if (!options.runner) options.runner = &util::systemProcessRunner();
  if (!options.clock) options.clock = [] { return KnockClock::now(); };
  return options;
}

KnockServer::~KnockServer() { stop(); }

util::Status KnockServer::open() {
  const std::string where = "listen udp " + options_.bindAddress + ":" + std::to_string(options_.port);
  auto addr = util::IpAddr::parse(options_.bindAddress);
  if (!addr) return util::fail(where + ": invalid bind address");

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (addr->bytes.size() == 4) {
    len = addr->toSockaddr(options_.port, ss);
  } else {
    family = AF_INET6;
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(options_.port);
    std::memcpy(&sin6.sin6_addr, addr->bytes.data(), 16);
    len = sizeof sin6;
  }

  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(util::systemError(where, errno));
  if (family == AF_INET6) {
    int off = 0;  // IPv4 knocks arrive IPv4-mapped on a "::" socket
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return util::fail(util::systemError(where, err));
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0) {
    boundPort_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                  : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  }
  fd_ = fd;
  return util::ok();
}

util::Status KnockServer::start() {
  std::lock_guard lock(lifecycleMu_);
  // One life per object: a stopped server is not started again.
  if (started_ || stopping_) return util::fail("knock server already started");
  if (auto st = open(); !st) return st;
  started_ = true;
  try {
    sweeper_ = std::thread([this] { sweepLoop(); });
    receiver_ = std::thread([this] { receiveLoop(); });
  } catch (const std::system_error& e) {
    // Out of threads: undo what was started and report it like a socket
    // failure, so the service start fails cleanly.
    {
      std::lock_guard wake(sweepMu_);
      stopping_ = true;
    }
    sweepWake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
    ::close(fd_);
    fd_ = -1;
    return util::fail(std::string("knock server threads: ") + e.what());
  }
  return util::ok();
}

util::Status KnockServer::run() {
  if (auto st = start(); !st) return st;
  std::unique_lock lock(sweepMu_);
  sweepWake_.wait(lock, [this] { return stopping_.load(); });
  return util::ok();
}

void KnockServer::stop() {
  std::lock_guard lock(lifecycleMu_);
  {
    std::lock_guard wake(sweepMu_);
    stopping_ = true;
  }
  sweepWake_.notify_all();
  if (fd_ >= 0) {
    // Wakes a blocked recvfrom (it returns 0), on unconnected sockets too.
    ::shutdown(fd_, SHUT_RDWR);
  }
  if (receiver_.joinable()) receiver_.join();
  if (sweeper_.joinable()) sweeper_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void KnockServer::receiveLoop() {
  std::array<char, kMaxKnockDatagram> buf;
  while (!stopping_) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // A longer datagram is cut to the buffer (the rest is discarded by the
    // kernel) and then fails to open like any other garbage.
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (stopping_) break;
    if (n < 0) continue;  // a read error spoils one datagram, not the server
    try {
      handleDatagram(std::string_view(buf.data(), static_cast<std::size_t>(n)), sourceOf(from));
    } catch (const std::exception& e) {
      // Only resource exhaustion gets here (no datagram content throws);
      // losing one knock beats losing the listener.
      refusedLines_.printf(logs::knock(), "knock dropped: {}", e.what());
    }
  }
}

void KnockServer::sweepLoop() {
  std::unique_lock lock(sweepMu_);
  while (!stopping_) {
    if (sweepWake_.wait_for(lock, options_.sweepInterval, [this] { return stopping_.load(); })) break;
    lock.unlock();
    sweepNonces();
    lock.lock();
  }
}

void KnockServer::sweepNonces() { nonces_.sweep(options_.clock()); }

void KnockServer::handleDatagram(std::string_view datagram, const util::IpAddr& source) {
  if (!source.isV4()) {
    counters_.ignored.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (datagram.size() > kMaxKnockDatagram) datagram = datagram.substr(0, kMaxKnockDatagram);
  const std::string from = source.toText();  // an IPv4-mapped source in dotted form
  const auto& log = logs::knock();
  // A refused knock's two lines go out under the flood limit, both or
  // neither; the counters stay exact either way.
  // The outcome line is built only when it is written.
  auto refuse = [&](std::atomic<std::uint64_t>& counter, auto&& line) {
    counter.fetch_add(1, std::memory_order_relaxed);
    auto suppressed = refusedLines_.admit();
    if (!suppressed) return;
    log.write(logs::LineLimit::withSuppressed(fmt::format("get Knock from {}", from), *suppressed));
    log.write(line());
  };

  auto msg = openKnock(key_, datagram);
  if (!msg) {
    if (msg.error().stage == KnockOpenError::Stage::Decrypt) {
      refuse(counters_.undecryptable,
             [&] { return fmt::format("decode msg error: {} from: {}", msg.error().error.message(), from); });
    } else {
      refuse(counters_.undecodable,
             [&] { return fmt::format("unmarshal data error: {} from: {}", msg.error().error.message(), from); });
    }
    return;
  }

  // The nonce is used up before the code is checked, so a wrong-code knock
  // cannot be replayed either.
  std::string_view nonce(reinterpret_cast<const char*>(msg->Nonce.data()), msg->Nonce.size());
  if (!nonces_.insert(nonce, options_.clock())) {
    refuse(counters_.replays, [&] { return fmt::format("possible replay attack detected from: {}", from); });
    return;
  }

  if (!sameCode(msg->Scode, code_)) {
    // Never the received text: it may be a mistyped real code.
    refuse(counters_.invalidCode, [&] { return fmt::format("get invalid scode from: {}", from); });
    return;
  }

  // Only what the door set can hold for a knocked client: tcp or udp to
  // one port. Another protocol name ("sctp") would open a door the knock
  // never meant.
  if ((msg->Proto != "tcp" && msg->Proto != "udp") || msg->Port <= 0 || msg->Port > kMaxKnockPort) {
    refuse(counters_.invalidData,
           [&] { return fmt::format("get invalid data: {} {} from: {}", msg->Proto, msg->Port, from); });
    return;
  }

  // A knock with the right code: its lines are always written (each one
  // costs an ipset run, which bounds their rate by itself).
  log.printf("get Knock from {}", from);
  if (auto st = openDoor(*options_.runner, from, msg->Proto, std::to_string(msg->Port)); !st) {
    log.printf("open door for {} fail: {}", from, st.error().message());
    counters_.openFailed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  log.printf("open: {} for: {} success", msg->Port, from);
  counters_.opened.fetch_add(1, std::memory_order_relaxed);
}

KnockStats KnockServer::stats() const {
  auto get = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  KnockStats s;
  s.ignored = get(counters_.ignored);
  s.undecryptable = get(counters_.undecryptable);
  s.undecodable = get(counters_.undecodable);
  s.replays = get(counters_.replays);
  s.invalidCode = get(counters_.invalidCode);
  s.invalidData = get(counters_.invalidData);
  s.opened = get(counters_.opened);
  s.openFailed = get(counters_.openFailed);
  return s;
}

util::Status openDoor(util::ProcessRunner& runner, const std::string& address, const std::string& proto,
                      const std::string& port) {
  const auto set = ipset::describe(kKnockSet, ipset::kHashIPPort);
  if (auto st = set.CreateIfNotExist(runner); !st) {
    return util::fail(util::Error::wrap(
        util::quoted(kKnockSet) + " set init error: " + util::quoted(st.error().message()), st.error()));
  }
  return set.AddWithTimeout(runner, address + "," + proto + ":" + port, kKnockDoorSeconds);
}

std::unique_ptr<KnockServer> newServiceKnockServer(const std::string& knockSecurityCode) {
  return std::make_unique<KnockServer>(knockSecurityCode);
}

util::Status RunServer(const std::string& knockSecurityCode) { return newServiceKnockServer(knockSecurityCode)->run(); }

}  // namespace veyra::firewall
