// The Linux TUN device and UDP binding against the real kernel. The process
// moves itself into a network namespace of its own before any test runs,
// so the host's links and ports are never touched; without root every test
// is skipped.
//
//   test netns (made by main, dies with it)
//     lo                 127.0.0.1, ::1      UDP binds talk here
//     vytun0..           10.77.N.1/24        TUN devices under test;
//                                            10.77.N.2 is "the far side"
#include "wg/tun_linux.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "support/netns.hpp"
#include "util/process.hpp"
#include "wg/bind_linux.hpp"

namespace veyra::wg {
namespace {

using namespace std::chrono_literals;

std::string gSkipReason;


void run(const std::vector<std::string>& argv) {
  auto r = util::runChecked(util::systemProcessRunner(), argv);
  ASSERT_TRUE(r) << argv[0] << ": " << r.error().message();
}

// The MTU as the kernel reports it ("" when the link is missing). Not
// from /sys: that shows the namespace it was mounted in, not ours.
std::string kernelMtu(const std::string& name) {
  auto r = util::runChecked(util::systemProcessRunner(), {"ip", "-o", "link", "show", "dev", name});
  if (!r) return "";
  auto at = r->find(" mtu ");
  if (at == std::string::npos) return "";
  return r->substr(at + 5, r->find(' ', at + 5) - at - 5);
}

// Addresses the device as 10.77.<n>.1/24 and brings it up.
void bringUp(const std::string& name, int n) {
  run({"ip", "address", "add", "10.77." + std::to_string(n) + ".1/24", "dev", name});
  run({"ip", "link", "set", "up", "dev", name});
}

// A UDP socket that sends `payload` to 10.77.<n>.2:9 and so makes the
// kernel route one packet into the TUN device.
void sendThroughTun(int n, std::string_view payload) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(0x0a4d0002 | (n << 8));
  ASSERT_EQ(::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(payload.size()));
  ::close(s);
}

// Reads packets until the UDP one carrying `payload` (the kernel also
// sends its own, such as IPv6 router solicitations).
void expectUdpPacket(LinuxTun& tun, int n, std::string_view payload) {
  std::uint8_t buf[2048];
  for (int i = 0; i < 20; ++i) {
    auto got = tun.read(buf);
    ASSERT_TRUE(got) << got.error().message();
    if (*got < 28 || buf[0] >> 4 != 4 || buf[9] != IPPROTO_UDP) continue;
    EXPECT_EQ(buf[16], 10);
    EXPECT_EQ(buf[18], n);
    EXPECT_EQ(buf[19], 2);
    ASSERT_EQ(*got, 28 + payload.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf + 28), payload.size()), payload);
    return;
  }
  FAIL() << "no UDP packet came out of the TUN device";
}

std::uint16_t ipChecksum(const std::uint8_t* p, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Writes an IPv4/UDP packet 10.77.<n>.2:7 -> 10.77.<n>.1:port into the TUN
// device and expects a socket bound there to receive it.
void expectDelivered(LinuxTun& tun, int n) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(0x0a4d0001 | (n << 8));
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const char payload[] = "into the kernel";
  std::uint8_t pkt[28 + sizeof payload - 1] = {0x45, 0, 0, sizeof pkt, 0, 0, 0x40, 0, 64, IPPROTO_UDP};
  pkt[12] = 10, pkt[13] = 77, pkt[14] = static_cast<std::uint8_t>(n), pkt[15] = 2;
  pkt[16] = 10, pkt[17] = 77, pkt[18] = static_cast<std::uint8_t>(n), pkt[19] = 1;
  std::uint16_t c = ipChecksum(pkt, 20);
  pkt[10] = c >> 8, pkt[11] = c & 0xff;
  pkt[20] = 0, pkt[21] = 7;
  std::memcpy(pkt + 22, &at.sin_port, 2);
  pkt[24] = 0, pkt[25] = 8 + sizeof payload - 1;  // UDP checksum 0: none
  std::memcpy(pkt + 28, payload, sizeof payload - 1);
  ASSERT_TRUE(tun.write(pkt));

  char got[64] = {};
  EXPECT_EQ(::recv(s, got, sizeof got, 0), static_cast<ssize_t>(sizeof payload - 1));
  EXPECT_STREQ(got, payload);
  ::close(s);
}

// Brings the device up as 10.77.<n>.1/24, then one packet each way: out of
// the kernel through the device, and written into it for the kernel.
void expectPacketsBothWays(LinuxTun& tun, int n, std::string_view payload) {
  bringUp(tun.name(), n);
  sendThroughTun(n, payload);
  expectUdpPacket(tun, n, payload);
  expectDelivered(tun, n);
}

// What another creator hands us: a raw descriptor made with `flags`.
int openRawTun(const std::string& name, int flags) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = static_cast<short>(flags);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(LinuxTun, CreatedDeviceCarriesPacketsBothWays) {
  auto tun = LinuxTun::create("vytun0");
  ASSERT_TRUE(tun) << tun.error().message();
  EXPECT_EQ((*tun)->name(), "vytun0");
  EXPECT_EQ((*tun)->mtu(), 1420);
  EXPECT_EQ(kernelMtu("vytun0"), "1420");
  expectPacketsBothWays(**tun, 0, "out of the kernel");
}

TEST(LinuxTun, KernelChosenNameIsReported) {
  auto tun = LinuxTun::create("vyk%d", 1280);
  ASSERT_TRUE(tun) << tun.error().message();
  EXPECT_EQ((*tun)->name(), "vyk0");
  EXPECT_EQ(kernelMtu("vyk0"), "1280");
}

TEST(LinuxTun, CloseUnblocksAWaitingRead) {
  auto tun = LinuxTun::create("vytun1");
  ASSERT_TRUE(tun);
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t buf[2048];
    return (*tun)->read(buf);
  });
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  (*tun)->close();
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(reading.get());
  std::uint8_t pkt[20] = {0x45};
  EXPECT_FALSE((*tun)->write(pkt));
}

TEST(LinuxTun, DeletedInterfaceEndsTheRead) {
  auto tun = LinuxTun::create("vytun2");
  ASSERT_TRUE(tun);
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t buf[2048];
    for (;;) {
      auto r = (*tun)->read(buf);
      if (!r) return r;
    }
  });
  run({"ip", "link", "delete", "dev", "vytun2"});
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(reading.get());
}

// A UDP socket sends `total` bytes to 10.77.<n>.2:9 as one segmented send
// of `segment`-byte datagrams: the kernel hands the device one train where
// it may, separate packets where not.
void sendSegmentedThroughTun(int n, std::size_t total, std::uint16_t segment) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int gso = segment;
  ASSERT_EQ(::setsockopt(s, SOL_UDP, UDP_SEGMENT, &gso, sizeof gso), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(0x0a4d0002 | (n << 8));
  std::vector<std::uint8_t> data(total);
  for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::uint8_t>(i / segment + i);
  ASSERT_EQ(::sendto(s, data.data(), total, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(total))
      << std::strerror(errno);
  ::close(s);
}

TEST(LinuxTun, CreatedDeviceCutsSegmentTrainsIntoPackets) {
  auto tun = LinuxTun::create("vytun5");
  ASSERT_TRUE(tun) << tun.error().message();
  EXPECT_TRUE((*tun)->hasVnetHeader());
  EXPECT_TRUE((*tun)->tcpSegmentation());
  std::cout << "UDP segmentation offload: " << ((*tun)->udpSegmentation() ? "yes" : "no") << "\n";
  bringUp((*tun)->name(), 5);
  sendSegmentedThroughTun(5, 10500, 1000);
  // Buffers of one MTU each, fewer than the train has segments: the rest
  // comes with the next call.
  std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(1420));
  std::vector<std::span<std::uint8_t>> spans(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(4);
  std::vector<std::size_t> udpLengths;
  for (int calls = 0; calls < 40 && udpLengths.size() < 11; ++calls) {
    auto got = (*tun)->readBatch(spans, sizes);
    ASSERT_TRUE(got) << got.error().message();
    for (std::size_t i = 0; i < *got; ++i) {
      const std::uint8_t* p = storage[i].data();
      if (sizes[i] < 28 || p[0] >> 4 != 4 || p[9] != IPPROTO_UDP) continue;  // the kernel's own chatter
      EXPECT_EQ(ipChecksum(p, 20), 0) << "IPv4 header checksum";
      EXPECT_EQ(std::size_t(p[2] << 8 | p[3]), sizes[i]);
      // The UDP checksum with its pseudo-header verifies.
      std::uint32_t sum = 0;
      for (int k = 12; k < 20; k += 2) sum += std::uint32_t(p[k]) << 8 | p[k + 1];
      sum += IPPROTO_UDP + std::uint32_t(sizes[i] - 20);
      for (std::size_t k = 20; k + 1 < sizes[i]; k += 2) sum += std::uint32_t(p[k]) << 8 | p[k + 1];
      if ((sizes[i] - 20) % 2) sum += std::uint32_t(p[sizes[i] - 1]) << 8;
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      EXPECT_EQ(sum, 0xffffu) << "UDP checksum of datagram " << udpLengths.size();
      std::size_t index = udpLengths.size();
      EXPECT_EQ(p[28], static_cast<std::uint8_t>(index + index * 1000)) << "payload of datagram " << index;
      udpLengths.push_back(sizes[i] - 28);
    }
  }
  std::vector<std::size_t> want(10, 1000);
  want.push_back(500);
  EXPECT_EQ(udpLengths, want);
  EXPECT_EQ((*tun)->malformedDropped(), 0u);
}

TEST(LinuxTun, CreatedWithoutOffloadsCarriesPlainPackets) {
  auto tun = LinuxTun::create("vytun6", kDefaultTunMtu, TunOffload::Disabled);
  ASSERT_TRUE(tun) << tun.error().message();
  EXPECT_FALSE((*tun)->hasVnetHeader());
  expectPacketsBothWays(**tun, 6, "no offloads");
}

TEST(LinuxTun, WrappedPlainDescriptor) {
  int fd = openRawTun("vytun3", IFF_TUN | IFF_NO_PI);
  ASSERT_GE(fd, 0);
  auto tun = LinuxTun::wrap(fd);
  ASSERT_TRUE(tun) << tun.error().message();
  EXPECT_EQ((*tun)->name(), "vytun3");
  EXPECT_EQ(kernelMtu("vytun3"), "1420");
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  expectPacketsBothWays(**tun, 3, "plain");
}

TEST(LinuxTun, WrappedDescriptorWithVirtioHeader) {
  int fd = openRawTun("vytun4", IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
  ASSERT_GE(fd, 0);
  // The other creator had offloads on; we must still see whole packets.
  ASSERT_EQ(::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6), 0);
  auto tun = LinuxTun::wrap(fd);
  ASSERT_TRUE(tun) << tun.error().message();
  expectPacketsBothWays(**tun, 4, "behind a virtio header");
}

TEST(LinuxTun, WrapRefusesOtherKinds) {
  struct Case {
    const char* name;
    int flags;
  };
  const Case cases[] = {
      {"vytap5", IFF_TAP | IFF_NO_PI},
      {"vytap6", IFF_TAP | IFF_NO_PI | IFF_VNET_HDR},
  };
  for (const auto& c : cases) {
    int fd = openRawTun(c.name, c.flags);
    ASSERT_GE(fd, 0) << c.name;
    auto tun = LinuxTun::wrap(fd);
    EXPECT_FALSE(tun) << c.name;
    // wrap() closed it: the device (not persistent) is gone.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << c.name;
  }
  auto notTun = LinuxTun::wrap(::open("/dev/null", O_RDWR | O_CLOEXEC));
  EXPECT_FALSE(notTun);
}

UdpEndpoint loopback4(std::uint16_t port) { return {util::IpAddr::v4(127, 0, 0, 1), port}; }
UdpEndpoint loopback6(std::uint16_t port) { return {*util::IpAddr::parse("::1"), port}; }

// Datagram i is lengths[i] bytes long and every byte of it is i, so a
// reordered, merged or cut datagram shows on arrival.
std::vector<std::vector<std::uint8_t>> numberedDatagrams(const std::vector<std::size_t>& lengths) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < lengths.size(); ++i) out.emplace_back(lengths[i], static_cast<std::uint8_t>(i));
  return out;
}

// Sends `datagrams` from `a` to `to` in one batch, then receives them on `b`
// in batches and checks each: in order, whole (its own length, first and
// last byte its number) and from the sender's address. `batched` tells
// whether any receive returned more than one datagram.
void sendAndReceiveBatch(LinuxUdpBind& a, LinuxUdpBind& b, const std::vector<std::vector<std::uint8_t>>& datagrams,
                         const UdpEndpoint& to, bool& batched) {
  std::vector<std::span<const std::uint8_t>> out(datagrams.begin(), datagrams.end());
  ASSERT_TRUE(a.sendBatch(out, to)) << to.address.toText();

  std::vector<std::array<std::uint8_t, 2048>> bufs(kUdpMaxBatch);
  std::vector<std::span<std::uint8_t>> spans(bufs.begin(), bufs.end());
  std::vector<std::size_t> sizes(kUdpMaxBatch);
  std::vector<UdpEndpoint> from(kUdpMaxBatch);
  std::size_t next = 0;
  batched = false;
  while (next < datagrams.size()) {
    auto n = b.receiveBatch(spans, sizes, from);
    ASSERT_TRUE(n) << n.error().message();
    batched = batched || *n > 1;
    for (std::size_t k = 0; k < *n; ++k, ++next) {
      ASSERT_LT(next, datagrams.size()) << "more datagrams arrived than were sent";
      ASSERT_EQ(bufs[k][0], static_cast<std::uint8_t>(next)) << "out of order";
      EXPECT_EQ(sizes[k], datagrams[next].size()) << next;
      EXPECT_EQ(bufs[k][sizes[k] - 1], static_cast<std::uint8_t>(next)) << next;
      EXPECT_EQ(from[k].address, to.address) << next;
    }
  }
}

TEST(LinuxUdpBind, BothFamiliesOnOnePort) {
  LinuxUdpBind a, b;
  auto pa = a.open(0), pb = b.open(0);
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(*pa, 0);
  for (const auto& to : {loopback4(*pb), loopback6(*pb)}) {
    const std::uint8_t msg[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(a.send(msg, to)) << to.address.toText();
    std::uint8_t buf[64];
    UdpEndpoint from;
    auto n = b.receive(buf, from);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, sizeof msg);
    EXPECT_EQ(from.port, *pa);
    EXPECT_EQ(from.address, to.address);
  }
}

TEST(LinuxUdpBind, BatchesArriveWholeAndInOrder) {
  LinuxUdpBind a, b;
  ASSERT_TRUE(a.open(0));
  auto pb = b.open(0);
  ASSERT_TRUE(pb);
  // More than one kernel batch, each datagram of its own length and fill.
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < 150; ++i) lengths.push_back(100 + i);
  const auto datagrams = numberedDatagrams(lengths);
  for (const auto& to : {loopback4(*pb), loopback6(*pb)}) {
    bool batched = false;
    ASSERT_NO_FATAL_FAILURE(sendAndReceiveBatch(a, b, datagrams, to, batched)) << to.address.toText();
    EXPECT_TRUE(batched) << "every receive returned a single datagram";
  }
}

// Equal sizes with a shorter last one: the shape a segmented send takes.
// The receiver must still see separate datagrams with their own lengths.
TEST(LinuxUdpBind, EqualSizedRunsArriveAsSeparateDatagrams) {
  LinuxUdpBind a, b;
  ASSERT_TRUE(a.open(0));
  auto pb = b.open(0);
  ASSERT_TRUE(pb);
  constexpr std::size_t kCount = 100;
  std::vector<std::size_t> lengths(kCount, 1420);
  lengths[49] = lengths[kCount - 1] = 700;
  const auto datagrams = numberedDatagrams(lengths);
  for (const auto& to : {loopback4(*pb), loopback6(*pb)}) {
    bool batched = false;
    ASSERT_NO_FATAL_FAILURE(sendAndReceiveBatch(a, b, datagrams, to, batched)) << to.address.toText();
  }
}

TEST(LinuxUdpBind, CloseUnblocksReceive) {
  LinuxUdpBind b;
  ASSERT_TRUE(b.open(0));
  auto receiving = std::async(std::launch::async, [&] {
    std::uint8_t buf[64];
    UdpEndpoint from;
    return b.receive(buf, from);
  });
  EXPECT_EQ(receiving.wait_for(200ms), std::future_status::timeout);
  b.close();
  ASSERT_EQ(receiving.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(receiving.get());
  EXPECT_FALSE(b.open(0));
}

TEST(LinuxUdpBind, RebindMovesAWaitingReceiver) {
  LinuxUdpBind a, b;
  ASSERT_TRUE(a.open(0));
  auto first = b.open(0);
  ASSERT_TRUE(first);
  auto receiving = std::async(std::launch::async, [&] {
    std::uint8_t buf[64];
    UdpEndpoint from;
    return b.receive(buf, from);
  });
  EXPECT_EQ(receiving.wait_for(100ms), std::future_status::timeout);
  auto second = b.open(static_cast<std::uint16_t>(*first + 1));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first + 1);
  const std::uint8_t msg[] = {9, 9, 9};
  ASSERT_TRUE(a.send(msg, loopback4(*second)));
  ASSERT_EQ(receiving.wait_for(2s), std::future_status::ready);
  auto n = receiving.get();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  // The old port is free again.
  LinuxUdpBind c;
  EXPECT_TRUE(c.open(*first));
}

TEST(LinuxUdpBind, TakenPortFailsAndKeepsTheOldSockets) {
  LinuxUdpBind a, b;
  auto pa = a.open(0);
  auto pb = b.open(0);
  ASSERT_TRUE(pa && pb);
  auto clash = b.open(*pa);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code(), EADDRINUSE);
  EXPECT_EQ(b.port(), *pb);
}

TEST(LinuxUdpBind, BuffersAndFirewallMark) {
  LinuxUdpBind b;
  auto port = b.open(0);
  ASSERT_TRUE(port);
  ASSERT_TRUE(b.setFirewallMark(0x51));
  // Read back through the socket table: ss shows mark and buffer sizes.
  auto r = util::runChecked(util::systemProcessRunner(),
                            {"ss", "-uanemp", "sport", "=", ":" + std::to_string(*port)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("fwmark:0x51"), std::string::npos) << *r;
  // The kernel doubles what it was asked for.
  EXPECT_NE(r->find("rb" + std::to_string(2 * kUdpSocketBufferBytes)), std::string::npos) << *r;
}

// Decides, before any test, whether the process may run them: only inside
// a network namespace of its own, loopback up (the UDP binds talk there),
// and with a TUN device to open.
void enterOwnNetworkNamespace() {
  gSkipReason = test_support::enterOwnNetworkNamespace({{"ip", "link", "set", "up", "dev", "lo"}});
  if (gSkipReason.empty() && ::access("/dev/net/tun", R_OK | W_OK) != 0) gSkipReason = "no /dev/net/tun";
}

}  // namespace
}  // namespace veyra::wg

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  veyra::wg::enterOwnNetworkNamespace();
  if (!veyra::wg::gSkipReason.empty()) return veyra::test_support::skipAll(veyra::wg::gSkipReason);
  return RUN_ALL_TESTS();
}
