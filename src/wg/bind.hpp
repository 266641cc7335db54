// The UDP side of a user-space WireGuard device. A small interface so
// component tests can cross-wire two devices in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/error.hpp"
#include "wg/device_config.hpp"

namespace veyra::wg {

class UdpBind {
 public:
  virtual ~UdpBind() = default;
  // (Re)binds to `port` on all addresses, 0 for any free port; returns the
  // port actually bound.
  virtual util::Result<std::uint16_t> open(std::uint16_t port) = 0;
  // Blocks until one datagram arrives; fills `from` and returns its length.
  // Fails once closed.
  virtual util::Result<std::size_t> receive(std::span<std::uint8_t> buffer, UdpEndpoint& from) = 0;
  virtual util::Status send(std::span<const std::uint8_t> datagram, const UdpEndpoint& to) = 0;
  // Batch forms (recvmmsg/sendmmsg where the socket has them).
  // receiveBatch blocks until at least one datagram arrives, fills sizes[i]
  // and from[i] for buffers[i] and returns how many it received; the
  // defaults go one at a time.
  virtual util::Result<std::size_t> receiveBatch(std::span<const std::span<std::uint8_t>> buffers,
                                                 std::span<std::size_t> sizes,
                                                 std::span<UdpEndpoint> from) {
    auto n = receive(buffers[0], from[0]);
    if (!n) return std::unexpected(n.error());
    sizes[0] = *n;
    return std::size_t{1};
  }
  virtual util::Status sendBatch(std::span<const std::span<const std::uint8_t>> datagrams,
                                 const UdpEndpoint& to) {
    for (const auto& d : datagrams)
      if (auto s = send(d, to); !s) return s;
    return {};
  }
  virtual util::Status setFirewallMark(std::uint32_t mark) = 0;
  // Unblocks pending receives.
  virtual void close() = 0;
};

}  // namespace veyra::wg
