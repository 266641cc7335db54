/*
 * Implements the UDP binding on pairs of non-blocking sockets, grouped with a wake descriptor into
 * generations shared by pointer. A successful rebind installs a new generation under mu_ and
 * retires the old one; receivers and senders take their own reference first, so a descriptor stays
 * open until its last user lets go. Receiving drains leftover coalesced segments, then tries both
 * sockets, then polls them together with the wake descriptor. Sending picks the socket by address
 * family and prefers one segmented send, with sendmmsg as the fallback. Once closed, the object
 * cannot be opened again.
 */
#include "wg/bind_linux.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace veyra::wg {

// One generation of sockets. Receivers hold it while they wait; retire()
// wakes them so they move on to the next generation (or see the close).
struct LinuxUdpBind::Sockets {
  // Owns its descriptors: the destructor closes them when the last shared_ptr goes, so a thread
  // still polling an old generation cannot have its descriptor number reused under it.
  int v4 = -1;
  int v6 = -1;  // -1 when the host has no IPv6
  int wake = -1;
  std::uint16_t port = 0;
  bool groV4 = false, groV6 = false;  // the kernel coalesces what arrives

  // A failed eventfd leaves -1 here, which open() checks before it binds anything.
  Sockets() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Sockets() {
    for (int fd : {v4, v6, wake})
      if (fd >= 0) ::close(fd);
  }
  // The counter is never read back, so the descriptor stays readable: it wakes all threads polling
  // this generation, and also one that starts polling it just after the call.
  void retire() const {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

// Coalesced messages received and the next segment to hand out.
struct LinuxUdpBind::Coalesced {
  // One receive buffer: length bytes arrived, to be cut every segment bytes, and offset is where
  // the next cut starts. A message is used up once offset reaches length.
  struct Message {
    std::unique_ptr<std::uint8_t[]> data = std::make_unique<std::uint8_t[]>(kUdpGroMessageBytes);
    std::size_t length = 0, segment = 0, offset = 0;
    UdpEndpoint from;
  };
  std::array<Message, kUdpGroMessages> messages;
  // Messages from next up to count still have to be looked at; next == count means the buffers may
  // be overwritten.
  std::size_t next = 0, count = 0;
};

namespace {

constexpr int kMaxBindAttempts = 10;

// Best effort: without it each datagram arrives on its own.
bool enableGro(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// The FORCE options go past the system limit but need privilege; the plain ones are capped at that
// limit. Failure of both is ignored, since a smaller buffer still works.
void setBuffers(int fd) {
  int size = kUdpSocketBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Returns a bound descriptor that the caller must close, or an error with nothing left open.
util::Result<int> openSocket(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(util::systemError("socket", errno));
  setBuffers(fd);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    // Without this the IPv6 socket would claim IPv4 as well, and binding it to the port the IPv4
    // socket already holds would fail.
    int on = 1;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // Saved first because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return util::fail(util::systemError("bind UDP port " + std::to_string(port), e));
  }
  return fd;
}

// Asks the kernel for the real port, which is how a request for port 0 learns what it was given.
// Returns 0 if the query fails.
std::uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void toEndpoint(const sockaddr_storage& ss, UdpEndpoint& to) {
  // An address that cannot be converted becomes a default IpAddr instead of failing the receive.
  to.address = util::IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&ss), &to.port).value_or(util::IpAddr{});
}

std::string formatAddress(const UdpEndpoint& to) { return to.address.toText() + ":" + std::to_string(to.port); }

// The socket and address to reach `to`; -1 when the family is missing.
int fromEndpoint(int v4, int v6, const UdpEndpoint& to, sockaddr_storage& ss, socklen_t& len) {
  // A length of 0 means the address has no socket form; callers see the same -1 as for a missing
  // IPv6 socket.
  len = to.address.toSockaddr(to.port, ss);
  if (len == 0) return -1;
  return ss.ss_family == AF_INET ? v4 : v6;
}
}  // namespace

LinuxUdpBind::LinuxUdpBind() = default;

LinuxUdpBind::~LinuxUdpBind() { close(); }

std::shared_ptr<LinuxUdpBind::Sockets> LinuxUdpBind::current() const {
  std::lock_guard lock(mu_);
  return sockets_;
}

std::uint16_t LinuxUdpBind::port() const {
  auto s = current();
  return s ? s->port : 0;
}

// Builds the complete new generation before touching sockets_, so an early return leaves the old
// one in service. Asking for the port already bound changes nothing, while port 0 always binds
// afresh.
util::Result<std::uint16_t> LinuxUdpBind::open(std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (closed_) return util::fail(util::Error("UDP bind closed", ECANCELED));
  if (sockets_ && port != 0 && sockets_->port == port) return port;

  auto next = std::make_shared<Sockets>();
  if (next->wake < 0) return util::fail(util::systemError("eventfd", errno));
  util::Error lastError;
  // For port 0 the kernel might pick 40000 for IPv4 while 40000 is taken for IPv6; both must
  // match, so the pair is dropped and another port tried, ten times at most. A fixed port gets no
  // retry, as it would collide again.
  for (int attempt = 0; attempt < kMaxBindAttempts; ++attempt) {
    auto v4 = openSocket(AF_INET, port);
    if (!v4) return util::fail(v4.error());
    std::uint16_t actual = boundPort(*v4);
    auto v6 = openSocket(AF_INET6, actual);
    if (!v6 && v6.error().code() == EADDRINUSE && port == 0) {
      // The free IPv4 port is taken for IPv6; try another.
      ::close(*v4);
      lastError = v6.error();
      continue;
    }
    // Only a host without IPv6 may go on with IPv4 alone; other IPv6 failures end the open, and
    // the IPv4 socket has to be closed by hand because next does not own it yet.
    if (!v6 && v6.error().code() != EAFNOSUPPORT) {
      ::close(*v4);
      return util::fail(v6.error());
    }
    next->v4 = *v4;
    next->v6 = v6 ? *v6 : -1;
    next->port = actual;
    next->groV4 = enableGro(next->v4);
    next->groV6 = next->v6 >= 0 && enableGro(next->v6);
    break;
  }
  // Still -1 only when all attempts collided, so lastError holds the last collision.
  if (next->v4 < 0) return util::fail(lastError);
  // The remembered mark is set before the sockets are published, so no sender can pick them up
  // before this step. A failure here is ignored, whereas setFirewallMark() reports it.
  if (mark_) {
    for (int fd : {next->v4, next->v6})
      if (fd >= 0) (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &*mark_, sizeof *mark_);
  }
  // A receiver woken here calls current(), which waits for mu_, so it sees the new generation even
  // though the pointer is replaced after the wake.
  if (sockets_) sockets_->retire();
  sockets_ = std::move(next);
  return sockets_->port;
}

util::Status LinuxUdpBind::setFirewallMark(std::uint32_t mark) {
  std::lock_guard lock(mu_);
  // Stored even when nothing is open, so that the next open() applies it, and kept if setting it
  // on a current socket fails.
  mark_ = mark;
  if (!sockets_) return util::ok();
  for (int fd : {sockets_->v4, sockets_->v6}) {
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return util::fail(util::systemError("SO_MARK", errno));
  }
  return util::ok();
}

void LinuxUdpBind::close() {
  std::lock_guard lock(mu_);
  // Set before the wake, so a receiver that returns from poll finds it. sockets_ is kept, so
  // port() still answers and the descriptors stay open until the object and its users release
  // them.
  closed_ = true;
  if (sockets_) sockets_->retire();
}

util::Result<std::size_t> LinuxUdpBind::receive(std::span<std::uint8_t> buffer, UdpEndpoint& from) {
  std::span<std::uint8_t> buffers[1] = {buffer};
  std::size_t size = 0;
  auto n = receiveBatch(buffers, std::span<std::size_t>(&size, 1), std::span<UdpEndpoint>(&from, 1));
  if (!n) return util::fail(n.error());
  return size;
}

util::Result<std::size_t> LinuxUdpBind::receiveBatch(std::span<const std::span<std::uint8_t>> buffers,
                                                     std::span<std::size_t> sizes, std::span<UdpEndpoint> from) {
  // The smallest span sets the limit, so no index can overrun the others. With no room at all the
  // call returns 0 at once instead of blocking.
  std::size_t count = std::min({buffers.size(), sizes.size(), from.size(), kUdpMaxBatch});
  if (count == 0) return std::size_t{0};
  // Held for the whole call, including the wait in poll, so a second receiver queues here until
  // the first returns. Leftover segments go out before the sockets or closed_ are looked at, which
  // keeps them ahead of newer datagrams.
  std::lock_guard groLock(groMu_);
  if (std::size_t n = handOutCoalesced(buffers.first(count), sizes.first(count), from.first(count)); n > 0)
    return n;
  std::array<mmsghdr, kUdpMaxBatch> hdrs;
  std::array<iovec, kUdpMaxBatch> iovs;
  std::array<sockaddr_storage, kUdpMaxBatch> addrs;
  bool preferV6 = false;
  for (;;) {
    if (closed_) return util::fail(util::Error("UDP bind closed", ECANCELED));
    // Fetched again on each round: this is how a receiver moves to the sockets of a later open().
    // The reference also keeps the descriptors open during the poll.
    auto s = current();
    if (!s) return util::fail(util::Error("UDP bind not open", ENOTCONN));
    // Try both sockets without waiting first: under load there is nearly
    // always something queued and the poll would be a wasted system call.
    int order[2] = {preferV6 ? s->v6 : s->v4, preferV6 ? s->v4 : s->v6};
    preferV6 = !preferV6;
    for (int fd : order) {
      if (fd < 0) continue;
      if (fd == s->v4 ? s->groV4 : s->groV6) {
        int n = receiveCoalesced(fd);
        if (n > 0) {
          if (std::size_t got = handOutCoalesced(buffers.first(count), sizes.first(count), from.first(count)); got > 0)
            return got;
          continue;  // all refused
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED && errno != EHOSTUNREACH &&
            errno != ENETUNREACH && errno != EHOSTDOWN)
          return util::fail(util::systemError("recvmmsg", errno));
        continue;
      }
      // Headers are rebuilt for each call because the kernel writes the address length and flags
      // back into them.
      for (std::size_t i = 0; i < count; ++i) {
        iovs[i] = {buffers[i].data(), buffers[i].size()};
        std::memset(&hdrs[i], 0, sizeof hdrs[i]);
        hdrs[i].msg_hdr.msg_name = &addrs[i];
        hdrs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        hdrs[i].msg_hdr.msg_iov = &iovs[i];
        hdrs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd, hdrs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
      if (n > 0) {
        for (int i = 0; i < n; ++i) {
          sizes[i] = hdrs[i].msg_len;
          toEndpoint(addrs[i], from[i]);
        }
        return static_cast<std::size_t>(n);
      }
      // ICMP errors of earlier sends surface here (ECONNREFUSED and the
      // like); they say nothing about what arrives next.
      if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED && errno != EHOSTUNREACH &&
          errno != ENETUNREACH && errno != EHOSTDOWN)
        return util::fail(util::systemError("recvmmsg", errno));
    }
    // poll ignores negative descriptors, so a missing IPv6 socket needs no special case. Which
    // entry fired is not examined: the loop checks closed_, the generation and both sockets again
    // anyway.
    pollfd fds[3] = {{s->v4, POLLIN, 0}, {s->v6, POLLIN, 0}, {s->wake, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return util::fail(util::systemError("poll", errno));
  }
}

// Overwrites the message buffers, so it may run only when handOutCoalesced() has nothing left;
// receiveBatch() ensures this by calling that first. groMu_ must be held. The buffers are
// allocated on first use and then reused.
int LinuxUdpBind::receiveCoalesced(int fd) {
  if (!coalesced_) coalesced_ = std::make_unique<Coalesced>();
  auto& c = *coalesced_;
  std::array<mmsghdr, kUdpGroMessages> hdrs{};
  std::array<iovec, kUdpGroMessages> iovs;
  std::array<sockaddr_storage, kUdpGroMessages> addrs;
  // The CMSG macros read these bytes as cmsghdr, hence the alignment.
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kUdpGroMessages> controls{};
  for (std::size_t i = 0; i < kUdpGroMessages; ++i) {
    iovs[i] = {c.messages[i].data.get(), kUdpGroMessageBytes};
    hdrs[i].msg_hdr.msg_name = &addrs[i];
    hdrs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    hdrs[i].msg_hdr.msg_iov = &iovs[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
    hdrs[i].msg_hdr.msg_control = controls[i].bytes;
    hdrs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
  }
  int n = ::recvmmsg(fd, hdrs.data(), kUdpGroMessages, MSG_DONTWAIT, nullptr);
  if (n <= 0) return n;
  c.next = 0;
  c.count = static_cast<std::size_t>(n);
  for (int i = 0; i < n; ++i) {
    auto& m = c.messages[i];
    m.length = hdrs[i].msg_len;
    m.offset = 0;
    m.segment = m.length;  // a datagram on its own
    // The kernel reports the segment size in a control message. A length of 3000 with a segment of
    // 1420 is later cut into 1420, 1420 and 160 bytes; without the message the whole length is one
    // datagram.
    for (cmsghdr* cm = CMSG_FIRSTHDR(&hdrs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&hdrs[i].msg_hdr, cm))
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(cm), sizeof segment);
        if (segment > 0) m.segment = static_cast<std::size_t>(segment);
      }
    // Cut-off data is incomplete, and cut-off control data may have lost the segment size, so the
    // message cannot be split reliably. Length 0 makes handOutCoalesced() step over it.
    if (hdrs[i].msg_hdr.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
      malformed_.fetch_add(1, std::memory_order_relaxed);
      m.length = 0;
    }
    toEndpoint(addrs[i], m.from);
  }
  return n;
}

// Copies one segment into each buffer in arrival order. If the buffers run out inside a message,
// its offset stays put and the next call resumes there. A result of 0 with room in buffers means
// all messages are used up.
std::size_t LinuxUdpBind::handOutCoalesced(std::span<const std::span<std::uint8_t>> buffers,
                                           std::span<std::size_t> sizes, std::span<UdpEndpoint> from) {
  if (!coalesced_) return 0;
  auto& c = *coalesced_;
  std::size_t produced = 0;
  while (c.next < c.count && produced < buffers.size()) {
    auto& m = c.messages[c.next];
    // Also passes over refused messages and empty datagrams, both of length 0.
    if (m.offset >= m.length) {
      ++c.next;
      continue;
    }
    // The last segment may be shorter than the rest.
    std::size_t size = std::min(m.segment, m.length - m.offset);
    if (size > buffers[produced].size()) {
      // Segments larger than any packet we take: the rest is unusable.
      malformed_.fetch_add(1, std::memory_order_relaxed);
      m.offset = m.length;
      continue;
    }
    std::memcpy(buffers[produced].data(), m.data.get() + m.offset, size);
    sizes[produced] = size;
    from[produced] = m.from;
    m.offset += size;
    ++produced;
  }
  return produced;
}

util::Status LinuxUdpBind::send(std::span<const std::uint8_t> datagram, const UdpEndpoint& to) {
  std::span<const std::uint8_t> one[1] = {datagram};
  return sendBatch(one, to);
}

util::Status LinuxUdpBind::sendBatch(std::span<const std::span<const std::uint8_t>> datagrams, const UdpEndpoint& to) {
  // The reference keeps the descriptor valid for the whole call even if open() replaces the
  // sockets meanwhile.
  auto s = current();
  if (!s || closed_) return util::fail(util::Error("UDP bind not open", ENOTCONN));
  sockaddr_storage ss;
  socklen_t len = 0;
  int fd = fromEndpoint(s->v4, s->v6, to, ss, len);
  if (fd < 0) return util::fail(util::Error("no socket for " + to.address.toText(), EAFNOSUPPORT));
  std::array<mmsghdr, kUdpMaxBatch> hdrs;
  std::array<iovec, kUdpMaxBatch> iovs;
  // What a failed send leaves to do, read from errno at once: interrupted,
  // send again; the send buffer full, wait for room rather than drop (the
  // caller's bounded queue is what limits memory), at most a moment so that
  // a close is noticed; anything else is for the caller to report.
  enum class Next { SendAgain, Closed, Report };
  // Report is returned before any other system call, so errno still belongs to the failed send and
  // the code below may test it. A full buffer waits up to 100 ms, then closed_ decides between
  // giving up and retrying.
  auto afterFailedSend = [this, fd] {
    if (errno == EINTR) return Next::SendAgain;
    if (errno != EAGAIN) return Next::Report;
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, 100);
    return closed_ ? Next::Closed : Next::SendAgain;
  };
  // Counts what the kernel has accepted. It moves only after a successful send, so retries resume
  // at the right datagram; after an error the earlier ones are already on their way.
  std::size_t done = 0;
  while (done < datagrams.size()) {
    // A run of equal-sized datagrams (the last may be shorter) leaves as
    // one segmented send: one trip down the stack instead of one each.
    if (gsoWorks_.load(std::memory_order_relaxed)) {
      // Sizes 1420, 1420, 1420, 600, 1420 give a run of four (4860 bytes): the shorter one must
      // come last, because the kernel cuts at fixed steps. At 1420 bytes the byte cap stops a run
      // after 45. A run of one, or an empty first datagram, goes to sendmmsg below.
      std::size_t segment = datagrams[done].size();
      std::size_t run = 0, bytes = 0;
      while (done + run < datagrams.size() && run < kUdpMaxGsoSegments && segment > 0) {
        std::size_t size = datagrams[done + run].size();
        if (size > segment || bytes + size > kUdpMaxGsoBytes) break;
        iovs[run] = {const_cast<std::uint8_t*>(datagrams[done + run].data()), size};
        bytes += size;
        ++run;
        if (size < segment) break;
      }
      if (run > 1) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr msg{};
        msg.msg_name = &ss;
        msg.msg_namelen = len;
        msg.msg_iov = iovs.data();
        msg.msg_iovlen = run;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // Fits 16 bits, since a run of two or more is at most kUdpMaxGsoBytes in total.
        std::uint16_t gsoSize = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &gsoSize, sizeof gsoSize);
        ssize_t n = ::sendmsg(fd, &msg, 0);
        if (n >= 0) {
          done += run;
          continue;
        }
        if (Next next = afterFailedSend(); next != Next::Report) {
          if (next == Next::Closed) return util::fail(util::Error("UDP bind closed", ECANCELED));
          continue;
        }
        // No segmentation offload here (old kernel, a device without
        // checksum offload): fall back to sendmmsg for good.
        if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
          gsoWorks_.store(false, std::memory_order_relaxed);
          continue;
        }
        return util::fail(util::systemError("sendmsg " + formatAddress(to), errno));
      }
    }
    // Takes whatever remains, not just the short run: 150 datagrams leave as 64, 64 and 22.
    std::size_t count = std::min(datagrams.size() - done, kUdpMaxBatch);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& d = datagrams[done + i];
      iovs[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      std::memset(&hdrs[i], 0, sizeof hdrs[i]);
      hdrs[i].msg_hdr.msg_name = &ss;
      hdrs[i].msg_hdr.msg_namelen = len;
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(fd, hdrs.data(), static_cast<unsigned>(count), 0);
    // The kernel may accept fewer than asked; after 40 of 64 the next round starts at the 41st.
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (Next next = afterFailedSend(); next != Next::Report) {
      if (next == Next::Closed) return util::fail(util::Error("UDP bind closed", ECANCELED));
      continue;
    }
    return util::fail(util::systemError("sendmmsg " + formatAddress(to), errno));
  }
  return util::ok();
}

}  // namespace veyra::wg
