// The Linux TUN device: /dev/net/tun in plain layer-3 mode (IFF_TUN |
// IFF_NO_PI), either created here by name or handed over as an open
// descriptor by another process.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "util/error.hpp"
#include "wg/tun.hpp"

namespace veyra::wg {

// The MTU of the devices we create: 1500 less the largest WireGuard
// overhead (IPv6 outer header 40, UDP 8, WireGuard data header 32).
inline constexpr int kDefaultTunMtu = 1420;

class LinuxTun : public TunDevice {
 public:
  // Creates (or attaches to) the TUN device `name` ("" lets the kernel pick
  // "tunN") and sets its MTU. The kernel may change the name; name()
  // reports the one it gave. Needs CAP_NET_ADMIN.
  static util::Result<std::unique_ptr<LinuxTun>> create(const std::string& name, int mtu = kDefaultTunMtu);

  // Takes over `fd`, an open TUN descriptor made elsewhere, and sets the
  // MTU when it differs. Its flags are read from the kernel, not assumed: a
  // device with a virtio-net header gets its offloads switched off and the
  // header stripped on read (packets that still need segmenting are
  // dropped) and added on write. A TAP device is refused. The kernel does
  // not report IFF_NO_PI, so the creator must have set it. On failure `fd`
  // is closed.
  static util::Result<std::unique_ptr<LinuxTun>> wrap(int fd, int mtu = kDefaultTunMtu);

  ~LinuxTun() override;

  // Thread-safe with each other and with close(); one reader at a time.
  util::Result<std::size_t> read(std::span<std::uint8_t> packet) override;
  util::Status write(std::span<const std::uint8_t> packet) override;
  std::string name() const override { return name_; }
  int mtu() const override { return mtu_; }
  void close() override;

  // The descriptor, to hand to a child process. Stays owned by this object.
  int fd() const { return fd_; }

 private:
  LinuxTun(int fd, std::string name, int mtu, int vnetHeaderBytes);

  int fd_;
  int stopFd_;  // eventfd: readable once closed
  std::atomic<bool> closed_{false};
  std::string name_;
  int mtu_;
  int vnetHeaderBytes_;  // 0: plain packets
};

}  // namespace veyra::wg
