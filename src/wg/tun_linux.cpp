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

#include <array>
#include <cerrno>
#include <cstring>

namespace veyra::wg {
namespace {

// How much the kernel may hand us in one read: a virtio-net header and a
// super-packet of up to 64 KiB.
constexpr std::size_t kTrainBufferBytes = 64 + kMaxSuperPacket;
// Pieces of one coalesced write: the header, the merged IP/TCP header and
// one payload per member.
constexpr std::size_t kMaxWritePieces = TcpCoalescer::kMaxPackets + 2;

// Asks for `wanted` offloads, dropping what the kernel refuses: UDP
// segmentation first (kernels before 6.2), then TCP; checksum offload alone
// is worth nothing to us. Returns what was accepted.
unsigned negotiateOffloads(int fd, unsigned wanted) {
  constexpr unsigned kUso = 0x20 | 0x40;
  for (unsigned offer : {wanted, wanted & ~kUso}) {
    if (::ioctl(fd, TUNSETOFFLOAD, offer) == 0) return offer;
  }
  (void)::ioctl(fd, TUNSETOFFLOAD, 0u);
  return 0;
}

// Checksum, TCP over IPv4/IPv6 with ECN, UDP over IPv4/IPv6.
constexpr unsigned kWantedOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN | 0x20 | 0x40;

// Packets the kernel queues for our reader. Its default for TUN (500) is
// gone in a third of a millisecond of a sender's burst at gigabit rates
// while the reader is busy routing the previous batch; an Ethernet-sized
// queue absorbs that at the cost of at most a millisecond of delay.
constexpr int kTunTxQueueLength = 1000;

// Best effort: a device keeps working with the kernel's default.
void setTxQueueLength(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_qlen = kTunTxQueueLength;
  (void)::ioctl(s, SIOCSIFTXQLEN, &ifr);
  ::close(s);
}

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

}  // namespace

LinuxTun::LinuxTun(int fd, std::string name, int mtu, int vnetHeaderBytes, unsigned offloads)
    : fd_(fd),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      name_(std::move(name)),
      mtu_(mtu),
      vnetHeaderBytes_(vnetHeaderBytes),
      offloads_(offloads) {
  if (vnetHeaderBytes_) trainBuffer_ = std::make_unique<std::uint8_t[]>(kTrainBufferBytes);
}

LinuxTun::~LinuxTun() {
  close();
  ::close(fd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

util::Result<std::unique_ptr<LinuxTun>> LinuxTun::create(const std::string& name, int mtu, TunOffload offload) {
  if (name.size() >= IFNAMSIZ) return util::fail(util::Error("interface name too long: " + name, EINVAL));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return util::fail(util::systemError("open /dev/net/tun", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool vnet = offload == TunOffload::Enabled;
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0 && vnet) {
    // A kernel without virtio-net headers on TUN: plain packets then.
    vnet = false;
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) vnet = true;  // report the first failure's errno below
  }
  if (vnet && !(ifr.ifr_flags & IFF_VNET_HDR)) {
    int e = errno;
    ::close(fd);
    return util::fail(util::systemError("TUNSETIFF " + name, e));
  }
  std::string given(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  int vnetBytes = 0;
  unsigned offloads = 0;
  if (vnet) {
    vnetBytes = static_cast<int>(sizeof(VirtioNetHeader));
    if (::ioctl(fd, TUNSETVNETHDRSZ, &vnetBytes) != 0) {
      int e = errno;
      ::close(fd);
      return util::fail(util::systemError("TUNSETVNETHDRSZ " + given, e));
    }
    offloads = negotiateOffloads(fd, kWantedOffloads);
  }
  if (auto st = setMtu(given, mtu); !st) {
    ::close(fd);
    return util::fail(st.error());
  }
  setTxQueueLength(given);
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, given, mtu, vnetBytes, offloads));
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
  unsigned offloads = 0;
  if (flags & IFF_VNET_HDR) {
    if (::ioctl(fd, TUNGETVNETHDRSZ, &vnetBytes) != 0) return failClose(util::systemError("TUNGETVNETHDRSZ", errno));
    if (vnetBytes < static_cast<int>(sizeof(VirtioNetHeader)) || vnetBytes > 64)
      return failClose(util::Error("unexpected virtio-net header size " + std::to_string(vnetBytes), EINVAL));
    offloads = negotiateOffloads(fd, kWantedOffloads);
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return failClose(util::systemError("fcntl", errno));
  if (auto st = setMtu(name, mtu); !st) return failClose(st.error());
  return std::unique_ptr<LinuxTun>(new LinuxTun(fd, name, mtu, vnetBytes, offloads));
}

void LinuxTun::close() {
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
}

util::Status LinuxTun::waitReadable() {
  for (;;) {
    if (closed_) return util::fail(util::Error("TUN device closed", ECANCELED));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return util::fail(util::systemError("poll " + name_, errno));
    }
    if (fds[1].revents & POLLIN) return util::fail(util::Error("TUN device closed", ECANCELED));
    if (fds[0].revents) return util::ok();
  }
}

util::Result<std::size_t> LinuxTun::read(std::span<std::uint8_t> packet) {
  std::span<std::uint8_t> one[1] = {packet};
  std::size_t size = 0;
  auto n = readBatch(one, std::span<std::size_t>(&size, 1));
  if (!n) return util::fail(n.error());
  return size;
}

util::Result<std::size_t> LinuxTun::readBatch(std::span<const std::span<std::uint8_t>> packets,
                                              std::span<std::size_t> sizes) {
  std::size_t room = std::min(packets.size(), sizes.size());
  if (room == 0) return std::size_t{0};
  std::size_t count = 0;
  for (;;) {
    if (closed_) return util::fail(util::Error("TUN device closed", ECANCELED));
    // First what is left of the last segment train.
    if (trainNext_ < trainTotal_) {
      auto r = splitSuperPacket(trainHeader_, {trainBuffer_.get(), trainLength_}, trainNext_,
                                packets.subspan(count, room - count), sizes.subspan(count, room - count));
      if (r.error != SplitError::None) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        trainNext_ = trainTotal_ = 0;
      } else {
        count += r.produced;
        trainNext_ += r.produced;
      }
      if (count == room) return count;
    }
    if (count > 0) return count;
    ssize_t n;
    if (vnetHeaderBytes_ == 0) {
      n = ::read(fd_, packets[0].data(), packets[0].size());
      if (n >= 0) {
        sizes[0] = static_cast<std::size_t>(n);
        return std::size_t{1};
      }
    } else {
      // Straight into the caller's buffer, spilling into the train buffer
      // when the kernel hands over more than one packet's worth.
      std::uint8_t* train = trainBuffer_.get();
      std::size_t first = std::min(packets[0].size(), kMaxSuperPacket);
      iovec iov[3] = {{train, static_cast<std::size_t>(vnetHeaderBytes_)},
                      {packets[0].data(), first},
                      {train + first, kMaxSuperPacket - first}};
      n = ::readv(fd_, iov, 3);
      if (n >= 0) {
        if (n < vnetHeaderBytes_) {
          malformed_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        std::size_t length = static_cast<std::size_t>(n - vnetHeaderBytes_);
        std::memcpy(&trainHeader_, train, sizeof trainHeader_);
        if ((trainHeader_.gsoType & ~kGsoEcn) == kGsoNone && !(trainHeader_.flags & kVnetNeedsChecksum) &&
            length <= first) {
          sizes[0] = length;  // the common small packet: already in place
          return std::size_t{1};
        }
        // Make the packet contiguous in the train buffer, then cut it.
        if (length > first) {
          std::memcpy(train, packets[0].data(), first);
        } else {
          std::memcpy(train, packets[0].data(), length);
        }
        trainLength_ = length;
        trainNext_ = 0;
        trainTotal_ = 1;  // the split tells the real count
        auto r = splitSuperPacket(trainHeader_, {train, length}, 0, packets.first(room), sizes.first(room));
        if (r.error != SplitError::None) {
          malformed_.fetch_add(1, std::memory_order_relaxed);
          trainNext_ = trainTotal_ = 0;
          continue;
        }
        trainTotal_ = r.total;
        trainNext_ = r.produced;
        count = r.produced;
        if (count > 0) return count;
        continue;
      }
    }
    if (errno == EAGAIN) {
      if (auto st = waitReadable(); !st) return util::fail(st.error());
      continue;
    }
    if (errno == EINTR) continue;
    // EBADFD: the interface was deleted under us.
    return util::fail(util::systemError("read " + name_, errno));
  }
}

util::Status LinuxTun::writeGather(std::span<const std::span<const std::uint8_t>> pieces,
                                   const VirtioNetHeader& vh) {
  std::array<iovec, kMaxWritePieces + 1> iov;
  std::size_t n = 0;
  if (vnetHeaderBytes_) iov[n++] = {const_cast<VirtioNetHeader*>(&vh), sizeof vh};
  for (const auto& p : pieces) iov[n++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
  for (;;) {
    if (closed_) return util::fail(util::Error("TUN device closed", ECANCELED));
    ssize_t w = ::writev(fd_, iov.data(), static_cast<int>(n));
    if (w >= 0) return util::ok();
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

util::Status LinuxTun::write(std::span<const std::uint8_t> packet) {
  std::span<const std::uint8_t> one[1] = {packet};
  return writeGather(one, VirtioNetHeader{});
}

util::Status LinuxTun::writeBatch(std::span<const std::span<const std::uint8_t>> packets) {
  if (vnetHeaderBytes_ == 0) {
    for (const auto& p : packets)
      if (auto st = write(p); !st) return st;
    return util::ok();
  }
  // Per call, on the stack: several workers write at once.
  TcpCoalescer coalescer;
  std::array<std::uint8_t, TcpCoalescer::kMaxHeaderBytes> header;
  std::array<std::span<const std::uint8_t>, kMaxWritePieces> pieces;
  util::Status result = util::ok();
  while (!packets.empty()) {
    auto chunk = packets.first(std::min(packets.size(), TcpCoalescer::kMaxPackets));
    packets = packets.subspan(chunk.size());
    coalescer.plan(chunk);
    for (std::size_t g = 0; g < coalescer.groups(); ++g) {
      VirtioNetHeader vh;
      std::size_t n = coalescer.gather(g, vh, header, pieces);
      if (n == 0) continue;
      // One failed write (a packet the kernel refuses) must not cost the
      // others theirs.
      if (auto st = writeGather(std::span(pieces.data(), n), vh); !st) {
        if (st.error().code() == ECANCELED) return st;
        result = st;
      }
    }
  }
  return result;
}

}  // namespace veyra::wg
