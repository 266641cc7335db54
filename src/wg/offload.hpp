// Segmentation and coalescing of TCP/UDP super-packets for a TUN device with
// a virtio-net header: the kernel hands us up to 64 KiB segment trains that
// we cut into MTU-sized packets before encrypting, and we hand it trains of
// consecutive TCP segments of one flow after decrypting. Pure functions over
// byte spans, no I/O, no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace veyra::wg {

// The virtio-net header in front of every packet of a device opened with
// IFF_VNET_HDR (layout of the virtio specification; host byte order, which
// is what the kernel uses for a TUN device without TUNSETVNETLE/BE).
struct VirtioNetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t headerLength = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t checksumStart = 0;
  std::uint16_t checksumOffset = 0;
};
static_assert(sizeof(VirtioNetHeader) == 10);

inline constexpr std::uint8_t kVnetNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoUdpL4 = 5;
inline constexpr std::uint8_t kGsoTcpV6 = 4;
inline constexpr std::uint8_t kGsoEcn = 0x80;

// The largest IP packet (and so super-packet) the kernel hands over or takes.
inline constexpr std::size_t kMaxSuperPacket = 65535;

// Internet checksum helpers (RFC 1071). `sum` accumulates 16-bit big-endian
// words; fold() reduces it to 16 bits without complementing.
std::uint32_t checksumAdd(std::span<const std::uint8_t> data, std::uint32_t sum = 0);
std::uint16_t checksumFold(std::uint32_t sum);

// Segments one train may make at most. The kernel's smallest TCP MSS is 88
// bytes, so a 64 KiB train makes under 750; more means a header we must
// not believe, and honouring it would flood the tunnel with tiny packets.
inline constexpr std::size_t kMaxSegmentsPerTrain = 1024;

// Why a super-packet was refused; every reason is a drop that the TUN side
// counts.
enum class SplitError {
  None,
  BadHeader,     // offsets or sizes of the virtio-net header do not fit
  BadIpHeader,   // not IPv4/IPv6 matching the segmentation type, options, bad length
  BadTransport,  // not TCP/UDP as the type says, or a truncated transport header
  TooManySegments,  // beyond kMaxSegmentsPerTrain
};

struct SplitResult {
  std::size_t produced = 0;  // segments written to the output buffers
  std::size_t total = 0;     // segments the whole packet makes
  SplitError error = SplitError::None;
};

// Cuts one packet read from the TUN device (without its virtio-net header)
// into packets of at most gsoSize payload bytes each, with their own IP and
// TCP/UDP headers and complete checksums. IPv4 identifications count up,
// TCP sequence numbers advance, FIN and PSH stay only on the last segment
// and CWR only on the first. A packet without segmentation gets its pending
// checksum completed and is copied as it is. Segments firstSegment,
// firstSegment + 1, ... go into outs[0], outs[1], ... (each must hold its
// segment) with their lengths in sizes, as many as fit; the caller comes
// back with a later firstSegment for the rest. A refused packet produces
// nothing and sets `error`.
SplitResult splitSuperPacket(const VirtioNetHeader& vh, std::span<const std::uint8_t> packet,
                             std::size_t firstSegment, std::span<const std::span<std::uint8_t>> outs,
                             std::span<std::size_t> sizes);

// Groups of consecutive TCP segments of one flow among packets about to be
// written to the TUN device. A group of one is written as it is; a larger
// group becomes one super-packet: the first packet's headers (lengths
// fixed, PSH of the last segment kept, checksum left for the receiver's
// stack as a partial one) followed by every member's payload.
class TcpCoalescer {
 public:
  // Packets one plan covers at most.
  static constexpr std::size_t kMaxPackets = 128;
  // Flows followed at once; a packet of any further flow stays on its own.
  static constexpr std::size_t kMaxOpenFlows = 8;
  // Bytes of IP plus TCP header at most (60 + 60 for IPv4, 40 + 60 for IPv6).
  static constexpr std::size_t kMaxHeaderBytes = 120;

  // Plans the groups for `packets` (at most kMaxPackets are looked at; the
  // rest form groups of one). The spans must stay valid while the groups
  // are gathered.
  void plan(std::span<const std::span<const std::uint8_t>> packets);
  std::size_t groups() const { return groupCount_; }
  std::size_t groupSize(std::size_t g) const { return groups_[g].count; }

  // The pieces of group g in order: for a group of one, the packet itself
  // and a header with no offload; otherwise the merged header written to
  // `header` (kMaxHeaderBytes) followed by each member's payload. Returns
  // the number of pieces written to `pieces` (at most groupSize + 1).
  std::size_t gather(std::size_t g, VirtioNetHeader& vh, std::span<std::uint8_t> header,
                     std::span<std::span<const std::uint8_t>> pieces) const;

 private:
  struct Group {
    std::uint16_t head = 0, tail = 0, count = 0;
    std::uint16_t headerBytes = 0, ipHeaderBytes = 0;
    std::uint16_t segmentBytes = 0;  // payload of every member but maybe the last
    std::uint32_t payloadBytes = 0;
    std::uint32_t nextSeq = 0;
    bool open = false, v6 = false;
  };
  std::span<const std::span<const std::uint8_t>> packets_;
  std::array<Group, kMaxPackets> groups_{};
  std::array<std::uint16_t, kMaxPackets> next_{};
  std::size_t groupCount_ = 0;
};

}  // namespace veyra::wg
