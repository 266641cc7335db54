/*
 * Pings an IPv4 address until it first answers and returns the steady-clock moment the answer
 * arrived. One loop does both jobs on a single raw ICMP socket: it sends a request whenever one is
 * due, then polls until the next send or the deadline, whichever is sooner. Packets that are not a
 * reply from that address with this process's identifier are dropped and the loop goes on. A
 * missing route counts as "not yet", while other send errors end the wait.
 */
#include "echo.hpp"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/fd.hpp"

namespace veyra::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Ones' complement sum of big-endian 16-bit words, with carries folded back in; an odd last byte
// counts as a high byte. Words 0800, 1234 and 0001 add up to 1a35, which gives e5ca.
std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

util::Status sendEcho(int fd, const sockaddr_in& to, std::uint16_t id, std::uint16_t seq) {
  std::array<std::uint8_t, 16> packet{};  // 8-byte header, 8 bytes of payload
  packet[0] = ICMP_ECHO;
  packet[4] = static_cast<std::uint8_t>(id >> 8);
  packet[5] = static_cast<std::uint8_t>(id);
  packet[6] = static_cast<std::uint8_t>(seq >> 8);
  packet[7] = static_cast<std::uint8_t>(seq);
  // Must be computed while bytes 2 and 3 are still zero, as the checksum covers its own field.
  std::uint16_t sum = internetChecksum(packet.data(), packet.size());
  packet[2] = static_cast<std::uint8_t>(sum >> 8);
  packet[3] = static_cast<std::uint8_t>(sum);
  if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    // Before the route exists the send itself may fail; the next one retries.
    if (errno == ENETUNREACH || errno == EHOSTUNREACH || errno == ENOKEY || errno == ENOBUFS) return util::ok();
    return util::fail(util::systemError("send echo request", errno));
  }
  return util::ok();
}

// True for an echo reply from `from` carrying our identifier. A raw ICMP
// socket sees every ICMP packet of the namespace, ours included.
bool isOurReply(const std::uint8_t* data, std::size_t size, const in_addr& from, std::uint16_t id) {
  if (size < sizeof(iphdr)) return false;
  const auto* ip = reinterpret_cast<const iphdr*>(data);
  // The header length is counted in 32-bit words: 5 means 20 bytes, so at least 28 are needed to
  // read the ICMP header.
  std::size_t headerSize = static_cast<std::size_t>(ip->ihl) * 4;
  if (size < headerSize + 8 || ip->saddr != from.s_addr) return false;
  const std::uint8_t* icmp = data + headerSize;
  return icmp[0] == ICMP_ECHOREPLY && (icmp[4] << 8 | icmp[5]) == id;
}

}  // namespace

util::Result<Clock::time_point> firstEchoReply(const std::string& address, std::chrono::milliseconds interval,
                                               std::chrono::milliseconds timeout) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return util::fail("not an IPv4 address: " + address);
  util::UniqueFd sock(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (sock.get() < 0) return util::fail(util::systemError("raw ICMP socket", errno));

  // Keeps the low 16 bits, the width of the field: process 70000 uses 4464.
  const auto id = static_cast<std::uint16_t>(::getpid());
  const auto deadline = Clock::now() + timeout;
  std::uint16_t seq = 0;
  auto nextSend = Clock::now();
  std::array<std::uint8_t, 1500> buffer{};
  while (true) {
    auto now = Clock::now();
    if (now >= deadline) {
      return util::fail("no echo reply from " + address + " within " + std::to_string(timeout.count()) + " ms");
    }
    if (now >= nextSend) {
      if (auto st = sendEcho(sock.get(), to, id, ++seq); !st) return util::fail(st.error());
      nextSend = now + interval;
    }
    // Rounded up, since 0.3 ms cut to 0 would make poll return at once and the loop spin.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(nextSend, deadline) - now);
    pollfd p{sock.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    if (ready < 0 && errno != EINTR) return util::fail(util::systemError("poll", errno));
    // A timeout or an interrupting signal goes back to the top, where the deadline and the next
    // send are checked.
    if (ready <= 0) continue;
    ssize_t n = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
    // Taken before the packet is examined, so the check does not add to the time. The sequence
    // number is not compared: a late answer to an earlier request counts too.
    auto arrived = Clock::now();
    if (n > 0 && isOurReply(buffer.data(), static_cast<std::size_t>(n), to.sin_addr, id)) return arrived;
  }
}

}  // namespace veyra::bench
