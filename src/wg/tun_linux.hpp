// The Linux TUN device: /dev/net/tun in layer-3 mode (IFF_TUN | IFF_NO_PI),
// either created here by name or handed over as an open descriptor by
// another process. Where the device has a virtio-net header the kernel
// hands us TCP/UDP segment trains of up to 64 KiB, which we cut into
// packets, and takes consecutive TCP segments of one flow back as one
// super-packet; without the header every packet is one system call.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "util/error.hpp"
#include "wg/offload.hpp"
#include "wg/tun.hpp"

namespace veyra::wg {

// The MTU of the devices we create: 1500 less the largest WireGuard
// overhead (IPv6 outer header 40, UDP 8, WireGuard data header 32).
inline constexpr int kDefaultTunMtu = 1420;

// Whether a device we create asks the kernel for segmentation offloads.
enum class TunOffload { Enabled, Disabled };

class LinuxTun : public TunDevice {
 public:
  // Creates (or attaches to) the TUN device `name` ("" lets the kernel pick
  // "tunN") and sets its MTU. The kernel may change the name; name()
  // reports the one it gave. With offloads enabled the device gets a
  // virtio-net header and checksum, TCP and (where the kernel has it) UDP
  // segmentation offload; a kernel that refuses a feature only loses that
  // feature. Needs CAP_NET_ADMIN.
  static util::Result<std::unique_ptr<LinuxTun>> create(const std::string& name, int mtu = kDefaultTunMtu,
                                                        TunOffload offload = TunOffload::Enabled);

  // Takes over `fd`, an open TUN descriptor made elsewhere, and sets the
  // MTU when it differs. Its flags are read from the kernel, not assumed: a
  // device with a virtio-net header gets the offloads of create(), one
  // without is used packet by packet. A TAP device is refused. The kernel does
  // not report IFF_NO_PI, so the creator must have set it. On failure `fd`
  // is closed.
  static util::Result<std::unique_ptr<LinuxTun>> wrap(int fd, int mtu = kDefaultTunMtu);

  ~LinuxTun() override;

  // Thread-safe with each other and with close(); one reader at a time.
  util::Result<std::size_t> read(std::span<std::uint8_t> packet) override;
  util::Status write(std::span<const std::uint8_t> packet) override;
  // One reader at a time. A segment train is handed out over as many calls
  // as it takes.
  util::Result<std::size_t> readBatch(std::span<const std::span<std::uint8_t>> packets,
                                      std::span<std::size_t> sizes) override;
  // Thread-safe; consecutive TCP segments of one flow leave as one write.
  util::Status writeBatch(std::span<const std::span<const std::uint8_t>> packets) override;
  std::string name() const override { return name_; }
  int mtu() const override { return mtu_; }
  void close() override;

  // The descriptor, to hand to a child process. Stays owned by this object.
  int fd() const { return fd_; }

  // What the kernel agreed to: a virtio-net header, TCP and UDP
  // segmentation of what it hands us.
  bool hasVnetHeader() const { return vnetHeaderBytes_ != 0; }
  bool tcpSegmentation() const { return (offloads_ & kTcpOffloads) == kTcpOffloads; }
  bool udpSegmentation() const { return (offloads_ & kUdpOffloads) == kUdpOffloads; }
  // Packets from the kernel refused as malformed (a virtio-net header or a
  // segment train that does not add up) and dropped.
  std::uint64_t malformedDropped() const { return malformed_.load(std::memory_order_relaxed); }

 private:
  static constexpr unsigned kTcpOffloads = 0x02 | 0x04;  // TUN_F_TSO4 | TUN_F_TSO6
  static constexpr unsigned kUdpOffloads = 0x20 | 0x40;  // TUN_F_USO4 | TUN_F_USO6

  LinuxTun(int fd, std::string name, int mtu, int vnetHeaderBytes, unsigned offloads);
  // Waits until the descriptor is readable or the device closes.
  util::Status waitReadable();
  util::Status writeGather(std::span<const std::span<const std::uint8_t>> pieces, const VirtioNetHeader& vh);

  int fd_;
  int stopFd_;  // eventfd: readable once closed
  std::atomic<bool> closed_{false};
  std::string name_;
  int mtu_;
  int vnetHeaderBytes_;  // 0: plain packets
  unsigned offloads_;    // TUN_F_* the kernel accepted
  std::atomic<std::uint64_t> malformed_{0};
  // The segment train being handed out (reader thread only): its header,
  // the packet in trainBuffer_, and the next segment to cut.
  std::unique_ptr<std::uint8_t[]> trainBuffer_;
  VirtioNetHeader trainHeader_{};
  std::size_t trainLength_ = 0, trainNext_ = 0, trainTotal_ = 0;
};

}  // namespace veyra::wg
