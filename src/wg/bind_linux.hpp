// The Linux UDP binding: one IPv4 and one IPv6-only socket on the same
// port, batched with recvmmsg/sendmmsg (segmented sends and coalesced
// receives where the kernel has them), large kernel buffers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "wg/bind.hpp"

namespace veyra::wg {

// Kernel buffer asked for on each socket. The default (about 200 KiB)
// overflows within a millisecond at gigabit rates while the device is busy
// decrypting the previous batch, and every overflow costs TCP inside the
// tunnel a retransmission. Raised past the system limit when we may
// (root), otherwise up to it.
inline constexpr int kUdpSocketBufferBytes = 8 * 1024 * 1024;

// Datagrams moved by one recvmmsg/sendmmsg call at most.
inline constexpr std::size_t kUdpMaxBatch = 64;
// One segmented (UDP_SEGMENT) send: the kernel takes at most 64 segments
// and one UDP payload's worth of bytes.
inline constexpr std::size_t kUdpMaxGsoSegments = 64;
inline constexpr std::size_t kUdpMaxGsoBytes = 65000;
// Coalesced receive (UDP_GRO): messages taken per recvmmsg, each up to one
// UDP payload of segments. Four keep the reader fed for a whole batch of
// packets at a quarter of a megabyte.
inline constexpr std::size_t kUdpGroMessages = 4;
inline constexpr std::size_t kUdpGroMessageBytes = 65536;

class LinuxUdpBind : public UdpBind {
 public:
  LinuxUdpBind();
  ~LinuxUdpBind() override;

  // All methods are thread-safe. open() while receivers wait moves them to
  // the new sockets; if binding the new port fails the old sockets stay.
  util::Result<std::uint16_t> open(std::uint16_t port) override;
  util::Result<std::size_t> receive(std::span<std::uint8_t> buffer, UdpEndpoint& from) override;
  util::Status send(std::span<const std::uint8_t> datagram, const UdpEndpoint& to) override;
  util::Status setFirewallMark(std::uint32_t mark) override;
  void close() override;
  util::Result<std::size_t> receiveBatch(std::span<const std::span<std::uint8_t>> buffers,
                                         std::span<std::size_t> sizes, std::span<UdpEndpoint> from) override;
  util::Status sendBatch(std::span<const std::span<const std::uint8_t>> datagrams, const UdpEndpoint& to) override;

  // The port bound now, 0 when not open.
  std::uint16_t port() const;
  // Coalesced messages refused (truncated, or segments that do not fit
  // the caller's buffers) and dropped.
  std::uint64_t malformedDropped() const { return malformed_.load(std::memory_order_relaxed); }

 private:
  struct Sockets;
  struct Coalesced;
  std::shared_ptr<Sockets> current() const;
  // Hands out segments of coalesced messages already received; returns
  // how many (groMu_ held).
  std::size_t handOutCoalesced(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                               std::span<UdpEndpoint> from);
  // recvmmsg of coalesced messages on `fd`: -1 with errno, else how many.
  int receiveCoalesced(int fd);

  mutable std::mutex mu_;
  std::shared_ptr<Sockets> sockets_;
  std::optional<std::uint32_t> mark_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> gsoWorks_{true};  // cleared when the kernel refuses UDP_SEGMENT
  // Receivers are serialised here while coalesced messages are handed out.
  std::mutex groMu_;
  std::unique_ptr<Coalesced> coalesced_;
  std::atomic<std::uint64_t> malformed_{0};
};

}  // namespace veyra::wg
