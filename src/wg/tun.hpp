// The TUN side of a user-space WireGuard device: IP packets in and out,
// without any packet-information header. A small interface so component
// tests can run two devices over an in-memory TUN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/error.hpp"

namespace veyra::wg {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Blocks until one IP packet arrives; returns its length. Fails once the
  // device is closed.
  virtual util::Result<std::size_t> read(std::span<std::uint8_t> packet) = 0;
  // Hands one IP packet to the kernel (or the fake's other end).
  virtual util::Status write(std::span<const std::uint8_t> packet) = 0;
  virtual std::string name() const = 0;
  virtual int mtu() const = 0;
  // Batch forms for devices that can move several packets per system call.
  // readBatch blocks until at least one packet arrives, fills sizes[i] for
  // packets[i] and returns how many it read; the defaults go one at a time.
  virtual util::Result<std::size_t> readBatch(std::span<const std::span<std::uint8_t>> packets,
                                              std::span<std::size_t> sizes) {
    auto n = read(packets[0]);
    if (!n) return std::unexpected(n.error());
    sizes[0] = *n;
    return std::size_t{1};
  }
  virtual util::Status writeBatch(std::span<const std::span<const std::uint8_t>> packets) {
    for (const auto& p : packets)
      if (auto s = write(p); !s) return s;
    return {};
  }
  // Unblocks pending reads; later calls fail.
  virtual void close() = 0;
};

}  // namespace veyra::wg
