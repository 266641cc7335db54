/*
 * Plays the server side of the guacd protocol over blocking TCP sockets, so a client can be tested
 * against chosen answers and failures. One thread accepts connections and gives each its own
 * thread, which walks through select, args and connect to ready, then relays drawings and records
 * what arrives. Bytes collect in a per-connection buffer from which whole instructions are cut.
 * Session records, live descriptors and the thread list are shared under one mutex, and each
 * change to a record wakes waiting tests. Destruction shuts the sockets down to unblock the
 * threads before joining them.
 */
#include "guacd_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

namespace veyra::testing {
namespace {

// Reads the UTF-8 sequence length from the lead byte. A byte that cannot lead counts as 1, so
// scans always move forward.
std::size_t charBytes(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::size_t codePointCount(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += charBytes(static_cast<unsigned char>(text[i]))) ++n;
  return n;
}

// One whole instruction taken off the front of `buffer`: its raw bytes and
// elements. nullopt when incomplete; a malformed one yields an empty list.
std::optional<std::pair<std::string, std::vector<std::string>>> takeInstruction(std::string& buffer) {
  std::vector<std::string> elements;
  std::size_t at = 0;
  for (;;) {
    std::size_t length = 0;
    while (at < buffer.size() && buffer[at] != '.') {
      if (buffer[at] < '0' || buffer[at] > '9') return std::pair{std::string(), std::vector<std::string>{}};
      length = length * 10 + static_cast<std::size_t>(buffer[at] - '0');
      ++at;
    }
    // Nothing has been erased yet, so the caller can append more bytes and parse again from the
    // start.
    if (at >= buffer.size()) return std::nullopt;
    std::size_t begin = at + 1, end = begin;
    // The length counts code points, not bytes. If the last character is cut off, end lands beyond
    // the buffer and the check below reports the instruction as incomplete.
    for (std::size_t i = 0; i < length && end < buffer.size(); ++i) {
      end += charBytes(static_cast<unsigned char>(buffer[end]));
    }
    if (end >= buffer.size()) return std::nullopt;
    elements.push_back(buffer.substr(begin, end - begin));
    if (buffer[end] == ';') {
      std::string raw = buffer.substr(0, end + 1);
      buffer.erase(0, end + 1);
      return std::pair{std::move(raw), std::move(elements)};
    }
    if (buffer[end] != ',') return std::pair{std::string(), std::vector<std::string>{}};
    at = end + 1;
  }
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the process. A short send continues from where it stopped.
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::int64_t monotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// For example, {"size", "1024"} becomes "4.size,4.1024;".
std::string encodeInstruction(const std::vector<std::string>& elements) {
  std::string out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(codePointCount(elements[i])) + "." + elements[i];
  }
  return out + ";";
}

std::string drawInstruction(std::int64_t index) {
  if (index % 10 == 0) return encodeInstruction({"sync", std::to_string(monotonicMicros())});
  // Squares fill rows of 128 and wrap after 96 rows: index 131 gives 1048, so x is 24 and y is 8.
  auto x = std::to_string((index * 8) % 1024), y = std::to_string((index * 8 / 1024 * 8) % 768);
  return encodeInstruction({"rect", "0", x, y, "8", "8"});
}

GuacdStandIn::GuacdStandIn(StandInBehaviour behaviour, const std::string& bindAddress, std::uint16_t port,
                           std::function<void(const StandInSession&)> onEnded)
    : behaviour_(std::move(behaviour)), onEnded_(std::move(onEnded)), bindAddress_(bindAddress) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 512) != 0) {
    ::close(listenFd_);
    // The destructor does not run when the constructor throws, which is why the socket is closed
    // here first.
    throw std::runtime_error("guacd stand-in cannot listen on " + bindAddress + ":" + std::to_string(port));
  }
  // With port 0 the kernel picks the port, so the real one is read back.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

GuacdStandIn::~GuacdStandIn() {
  // Set before the shutdown, so that the accept loop finds it true when its blocked call fails.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Only the acceptor adds descriptors and threads, so both lists stop growing once it is joined.
  acceptor_.join();
  ::close(listenFd_);
  {
    // The lock is released before the joins, since ending sessions need it to finish.
    std::lock_guard lock(mu_);
    for (int fd : liveFds_) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  for (auto& t : threads_) t.join();
}

std::string GuacdStandIn::address() const { return bindAddress_ + ":" + std::to_string(port_); }

std::vector<StandInSession> GuacdStandIn::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

// The predicate runs with the mutex held, so it must not call sessions(), which would lock it
// again.
bool GuacdStandIn::waitFor(const std::function<bool(const std::vector<StandInSession>&)>& done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(sessions_); });
}

void GuacdStandIn::update(std::size_t index, const std::function<void(StandInSession&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(sessions_[index]);
  }
  changed_.notify_all();
}

void GuacdStandIn::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until all lists have their entry, so they share one index and the new thread's first
    // update waits for its record to exist.
    std::lock_guard lock(mu_);
    std::size_t index = sessions_.size();
    sessions_.emplace_back();
    liveFds_.push_back(fd);
    ++open_;
    threads_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void GuacdStandIn::serve(int fd, std::size_t index) {
  std::string buffer;
  bool clientClosed = false;
  // Blocks until one instruction arrives; nullopt when the client left.
  auto readInstruction = [&]() -> std::optional<std::pair<std::string, std::vector<std::string>>> {
    for (;;) {
      if (auto taken = takeInstruction(buffer)) return taken;
      char chunk[4096];
      auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        clientClosed = n == 0;
        return std::nullopt;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  };
  // The descriptor is marked -1 before it is closed, so the destructor cannot shut down a reused
  // number. The open count drops before ended is set, so whoever sees ended also sees the lower
  // count. The callback gets a copy, without the lock held.
  auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      liveFds_[index] = -1;
    }
    ::close(fd);
    --open_;
    update(index, [&](StandInSession& s) {
      s.closedByClient = clientClosed;
      s.ended = true;
    });
    if (onEnded_) onEnded_(sessions()[index]);
  };

  auto select = readInstruction();
  if (!select || select->second.size() < 2 || select->second[0] != "select") return finish();
  update(index, [&](StandInSession& s) { s.select = select->second[1]; });
  const auto& b = behaviour_;
  using H = StandInBehaviour::Handshake;
  if (b.handshake == H::DropAfterSelect) return finish();
  if (b.handshake == H::StallBeforeArgs) {
    while (readInstruction()) {
    }
    return finish();
  }
  if (b.handshake == H::ErrorInsteadOfArgs) {
    sendAll(fd, encodeInstruction({"error", "Unsupported protocol", "256"}));
    while (readInstruction()) {
    }
    return finish();
  }
  // The version name takes the first argument slot, so the first connect value is stored under it
  // and the second under the first entry of argNames.
  std::vector<std::string> args{"args", b.versionName};
  args.insert(args.end(), b.argNames.begin(), b.argNames.end());
  if (!sendAll(fd, encodeInstruction(args))) return finish();
  for (;;) {
    auto instruction = readInstruction();
    if (!instruction || instruction->second.empty()) return finish();
    auto& e = instruction->second;
    std::vector<std::string> rest(e.begin() + 1, e.end());
    if (e[0] == "connect") {
      update(index, [&](StandInSession& s) {
        for (std::size_t i = 0; i < rest.size() && i < args.size() - 1; ++i) s.parameters[args[i + 1]] = rest[i];
      });
      break;
    }
    update(index, [&](StandInSession& s) {
      if (e[0] == "size") s.size = rest;
      if (e[0] == "audio") s.audio = rest;
      if (e[0] == "image") s.image = rest;
    });
  }
  std::string ready = b.handshake == H::ReadyWithoutId ? encodeInstruction({"ready"})
                                                       : encodeInstruction({"ready", "$standin-" + std::to_string(index)});
  if (!sendAll(fd, ready + b.afterReady) || b.dropAfterReady) return finish();

  // Relay phase: record what the client sends, draw at the chosen rate.
  std::int64_t drawn = 0;
  // 50 drawings per second give 20000 microseconds between them.
  auto interval = b.drawPerSecond > 0 ? std::chrono::microseconds(1000000 / b.drawPerSecond)
                                      : std::chrono::microseconds(0);
  auto nextDraw = std::chrono::steady_clock::now() + interval;
  for (;;) {
    bool drawing = b.drawPerSecond != 0 && (b.drawCount < 0 || drawn < b.drawCount);
    // Writability is polled only when drawing unpaced; an idle socket is nearly always writable
    // and would otherwise make the loop spin.
    pollfd p{fd, static_cast<short>(POLLIN | (drawing && b.drawPerSecond < 0 ? POLLOUT : 0)), 0};
    int waitMs = -1;
    if (drawing && b.drawPerSecond > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextDraw - std::chrono::steady_clock::now());
      // An overdue drawing must wait 0, because a negative timeout makes poll block indefinitely.
      waitMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (::poll(&p, 1, waitMs) < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[4096];
      auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        clientClosed = n == 0;
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      while (auto taken = takeInstruction(buffer)) {
        // A malformed instruction stays in the buffer, so trying again would never end.
        if (taken->first.empty()) break;
        update(index, [&](StandInSession& s) { s.received.push_back(taken->first); });
      }
    }
    if (stopping_) break;
    if (drawing && b.drawPerSecond < 0 && (p.revents & POLLOUT)) {
      std::string batch;
      for (int i = 0; i < 64 && (b.drawCount < 0 || drawn < b.drawCount); ++i) batch += drawInstruction(drawn++);
      if (!sendAll(fd, batch)) break;
    } else if (drawing && b.drawPerSecond > 0 && std::chrono::steady_clock::now() >= nextDraw) {
      if (!sendAll(fd, drawInstruction(drawn++))) break;
      // Counted from the planned time, not from now, so late drawings are caught up and the
      // average rate holds.
      nextDraw += interval;
    }
  }
  finish();
}

}  // namespace veyra::testing
