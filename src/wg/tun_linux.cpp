#include "wg/tun_linux.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veyra::wg {
namespace {

// The virtio-net header in front of every packet of a device opened with
// IFF_VNET_HDR (its layout is the virtio specification's; the kernel's
// own header cannot be included from C++).
struct VirtioNetHeader {
  std::uint8_t flags;
  std::uint8_t gsoType;
  std::uint16_t headerLength;
  std::uint16_t gsoSize;
  std::uint16_t checksumStart;
  std::uint16_t checksumOffset;
};
static_assert(sizeof(VirtioNetHeader) == 10);
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE

util::Status setMtu(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return util::fail(util::systemError("socket", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
  if (rc == 0 && ifr.ifr_mtu != mtu) {
    ifr.ifr_mtu = mtu;
    rc = ::ioctl(s, SIOCSIFMTU, &ifr);
  }
  int e = errno;
  ::close(s);
  if (rc != 0) return util::fail(util::systemError("set MTU of " + name, e));
  return util::ok();
}

// Finishes a checksum the kernel left partial (VIRTIO_NET_HDR_F_NEEDS_CSUM):
// the field holds the pseudo-header sum, the rest is summed from `start`.
bool completeChecksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
  if (start >= packet.size() || start + offset + 2 > packet.size()) return false;
  std::uint32_t sum = 0;
  std::size_t i = start;
  for (; i + 1 < packet.size(); i += 2) sum += std::uint32_t(packet[i]) << 8 | packet[i + 1];
  if (i < packet.size()) sum += std::uint32_t(packet[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  std::uint16_t folded = static_cast<std::uint16_t>(~sum);
  packet[start + offset] = static_cast<std::uint8_t>(folded >> 8);
  packet[start + offset + 1] = static_cast<std::uint8_t>(folded);
  return true;
}

}  // namespace

LinuxTun::LinuxTun(int fd, std::string name, int mtu, int vnetHeaderBytes)
    : fd_(fd),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      name_(std::move(name)),
      mtu_(mtu),
      vnetHeaderBytes_(vnetHeaderBytes) {}

LinuxTun::~LinuxTun() {
  close();
  ::close(fd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

util::Result<std::unique_ptr<LinuxTun>> LinuxTun::create(const std::string& name, int mtu) {
  if (name.size() >= IFNAMSIZ) return util::fail(util::Error("interface name too long: " + name, EINVAL));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return util::fail(util::systemError("open /dev/net/tun", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return util::fail(util::systemError("TUNSETIFF " + name, e));
  }
  std::string given(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  if (auto st = setMtu(given, mtu); !st) {
    ::close(fd);
    return util::fail(st.error());
  }
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, given, mtu, 0));
}

util::Result<std::unique_ptr<LinuxTun>> LinuxTun::wrap(int fd, int mtu) {
  auto failClose = [fd](util::Error e) {
    ::close(fd);
    return util::fail(std::move(e));
  };
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return failClose(util::systemError("TUNGETIFF", errno));
  int flags = ifr.ifr_flags;
  std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  if ((flags & IFF_TAP) || !(flags & IFF_TUN))
    return failClose(util::Error("not a layer-3 TUN device: " + name, EINVAL));
  // IFF_NO_PI is not among the flags TUNGETIFF reports (kernels 6.x say
  // 0x1001 either way), so a packet-information header cannot be seen
  // from here: whoever hands us a descriptor must have made it without.
  int vnetBytes = 0;
  if (flags & IFF_VNET_HDR) {
    if (::ioctl(fd, TUNGETVNETHDRSZ, &vnetBytes) != 0) return failClose(util::systemError("TUNGETVNETHDRSZ", errno));
    if (vnetBytes < static_cast<int>(sizeof(VirtioNetHeader)) || vnetBytes > 64)
      return failClose(util::Error("unexpected virtio-net header size " + std::to_string(vnetBytes), EINVAL));
    // Without offloads the kernel hands us whole packets, never a segment
    // train we would have to split. Best effort: a device that refuses
    // still works, its segment trains are dropped.
    (void)::ioctl(fd, TUNSETOFFLOAD, 0);
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return failClose(util::systemError("fcntl", errno));
  if (auto st = setMtu(name, mtu); !st) return failClose(st.error());
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, name, mtu, vnetBytes));
}

void LinuxTun::close() {
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
}

util::Result<std::size_t> LinuxTun::read(std::span<std::uint8_t> packet) {
  std::uint8_t header[64];
  for (;;) {
    if (closed_) return util::fail(util::Error("TUN device closed", ECANCELED));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::systemError("poll " + name_, errno));
    }
    if (fds[1].revents & POLLIN) return util::fail(util::Error("TUN device closed", ECANCELED));
    ssize_t n;
    if (vnetHeaderBytes_ == 0) {
      n = ::read(fd_, packet.data(), packet.size());
    } else {
      iovec iov[2] = {{header, static_cast<std::size_t>(vnetHeaderBytes_)}, {packet.data(), packet.size()}};
      n = ::readv(fd_, iov, 2);
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // EBADFD: the interface was deleted under us.
      return util::fail(util::systemError("read " + name_, errno));
    }
    if (vnetHeaderBytes_ == 0) return static_cast<std::size_t>(n);
    if (n < vnetHeaderBytes_) continue;
    std::size_t length = static_cast<std::size_t>(n - vnetHeaderBytes_);
    VirtioNetHeader vh;
    std::memcpy(&vh, header, sizeof vh);
    if (vh.gsoType != kGsoNone) continue;  // see wrap()
    if ((vh.flags & kNeedsChecksum) && !completeChecksum(packet.first(length), vh.checksumStart, vh.checksumOffset))
      continue;
    return length;
  }
}

util::Status LinuxTun::write(std::span<const std::uint8_t> packet) {
  static const std::uint8_t kNoOffload[64] = {};
  if (closed_) return util::fail(util::Error("TUN device closed", ECANCELED));
  for (;;) {
    ssize_t n;
    if (vnetHeaderBytes_ == 0) {
      n = ::write(fd_, packet.data(), packet.size());
    } else {
      iovec iov[2] = {{const_cast<std::uint8_t*>(kNoOffload), static_cast<std::size_t>(vnetHeaderBytes_)},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
      n = ::writev(fd_, iov, 2);
    }
    if (n >= 0) return util::ok();
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
      (void)::poll(fds, 2, 100);
      if (fds[1].revents & POLLIN) return util::fail(util::Error("TUN device closed", ECANCELED));
      continue;
    }
    return util::fail(util::systemError("write " + name_, errno));
  }
}

}  // namespace veyra::wg
