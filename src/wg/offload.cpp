/*
 * Splits large TCP or UDP packets into segments and merges runs of TCP packets into large ones,
 * with the checksums and virtio-net header fields each direction needs. splitSuperPacket keeps no
 * state: the caller advances firstSegment until it has all of total, so a few buffers can serve a
 * long train. TcpCoalescer works in two steps: plan sorts a batch into groups linked through
 * next_, then gather describes one group as pieces that point into the caller's packets. Those
 * packets must stay alive and unchanged from plan until the pieces have been used.
 */
#include "wg/offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace veyra::wg {
namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::size_t kIpv6HeaderBytes = 40;
constexpr std::size_t kUdpHeaderBytes = 8;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpChecksumOffset = 6;
constexpr std::uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10,
                       kTcpCwr = 0x80;

std::uint16_t load16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, std::uint16_t(v >> 16));
  store16(p + 2, std::uint16_t(v));
}

// The IP layer of a packet as far as segmentation and coalescing need it.
struct IpLayout {
  bool v6 = false;
  std::size_t headerBytes = 0;
  std::uint8_t protocol = 0;
};

// Parses the fixed part of an IPv4 or IPv6 header. IPv6 extension headers
// and IPv4 fragments are refused: the kernel never segments those for us,
// and coalescing them would be wrong.
bool parseIp(std::span<const std::uint8_t> p, IpLayout& ip) {
  if (p.empty()) return false;
  if (p[0] >> 4 == 4) {
    std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    if (ihl < 20 || p.size() < ihl) return false;
    // The mask leaves out the DF bit: 0x4000 passes, while 0x2000 (more fragments) or a non-zero
    // offset is refused.
    if (load16(&p[6]) & 0x3fff) return false;  // MF or a fragment offset
    ip = {false, ihl, p[9]};
    return true;
  }
  if (p[0] >> 4 == 6) {
    if (p.size() < kIpv6HeaderBytes) return false;
    ip = {true, kIpv6HeaderBytes, p[6]};
    return true;
  }
  return false;
}

// The pseudo-header sum of TCP/UDP over IPv4 or IPv6 for `l4Bytes` bytes.
std::uint32_t pseudoHeaderSum(const std::uint8_t* ipHeader, bool v6, std::uint8_t protocol, std::size_t l4Bytes) {
  // The addresses are bytes 8 to 39 in IPv6 and 12 to 19 in IPv4. The length is added as two
  // 16-bit halves, so values above 65535 also sum correctly.
  std::uint32_t sum = v6 ? checksumAdd({ipHeader + 8, 32}) : checksumAdd({ipHeader + 12, 8});
  return sum + protocol + std::uint32_t(l4Bytes >> 16) + std::uint32_t(l4Bytes & 0xffff);
}

void fixIpv4Checksum(std::uint8_t* ipHeader, std::size_t headerBytes) {
  store16(ipHeader + 10, 0);
  store16(ipHeader + 10, std::uint16_t(~checksumFold(checksumAdd({ipHeader, headerBytes}))));
}

// Length of the transport header the segmentation type promises, 0 if the
// packet does not carry it.
std::size_t transportHeaderBytes(std::span<const std::uint8_t> p, const IpLayout& ip, std::uint8_t gso) {
  bool wantTcp = gso == kGsoTcpV4 || gso == kGsoTcpV6;
  if (gso == kGsoTcpV4 && ip.v6) return 0;
  if (gso == kGsoTcpV6 && !ip.v6) return 0;
  if (ip.protocol != (wantTcp ? kProtoTcp : kProtoUdp)) return 0;
  std::size_t l4 = ip.headerBytes;
  if (!wantTcp) return p.size() >= l4 + kUdpHeaderBytes ? kUdpHeaderBytes : 0;
  if (p.size() < l4 + 20) return 0;
  // The data offset counts 32-bit words: 5 means 20 bytes without options, 8 means 32. Refusing
  // short or overlong values lets callers read the fixed TCP fields without further bounds checks.
  std::size_t doff = std::size_t(p[l4 + 12] >> 4) * 4;
  if (doff < 20 || p.size() < l4 + doff) return 0;
  return doff;
}

bool knownGso(std::uint8_t gso) { return gso == kGsoTcpV4 || gso == kGsoTcpV6 || gso == kGsoUdpL4; }

}  // namespace

// The result is not folded, so calls can be chained through sum and finished by checksumFold. For
// the bytes 01 02 03 a little-endian host loads 0x030201, folds it to 0x0204 and swaps that to
// 0x0402, which equals 0x0102 + 0x0300. When chaining, each piece but the last must have an even
// length, or the following bytes land in the wrong half of their words.
std::uint32_t checksumAdd(std::span<const std::uint8_t> data, std::uint32_t sum) {
  // The one's-complement sum does not depend on byte order (RFC 1071), so
  // the data is added in native 64-bit words with the end-around carry and
  // the folded result is brought to network order once.
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t acc = 0;
  auto add = [&acc](std::uint64_t w) {
    acc += w;
    acc += acc < w;  // end-around carry
  };
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    add(w);
    p += 8;
    n -= 8;
  }
  if (n) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);  // zero padding: a trailing odd byte is the high byte of its word
    add(w);
  }
  // Two folds, because the first can itself carry out of 32 bits.
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffffffff) + (acc >> 32);
  std::uint32_t folded = static_cast<std::uint32_t>(acc);
  folded = (folded & 0xffff) + (folded >> 16);
  folded = (folded & 0xffff) + (folded >> 16);
  std::uint16_t native = static_cast<std::uint16_t>(folded);
  if constexpr (std::endian::native == std::endian::little) native = std::uint16_t(native << 8 | native >> 8);
  return sum + native;
}

std::uint16_t checksumFold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// On success total counts the segments of the whole packet and produced those written by this
// call. With no output room the call still reports total. A refusal sets both to zero.
SplitResult splitSuperPacket(const VirtioNetHeader& vh, std::span<const std::uint8_t> packet,
                             std::size_t firstSegment, std::span<const std::span<std::uint8_t>> outs,
                             std::span<std::size_t> sizes) {
  SplitResult r;
  auto refuse = [&r](SplitError e) {
    r = SplitResult{0, 0, e};
    return r;
  };
  std::size_t room = std::min(outs.size(), sizes.size());
  std::uint8_t gso = vh.gsoType & ~kGsoEcn;
  if (gso == kGsoNone) {
    r.total = 1;
    if (firstSegment >= 1 || room == 0) return r;
    if (packet.size() > outs[0].size()) return refuse(SplitError::BadHeader);
    std::memcpy(outs[0].data(), packet.data(), packet.size());
    if (vh.flags & kVnetNeedsChecksum) {
      std::size_t start = vh.checksumStart, field = start + vh.checksumOffset;
      if (start >= packet.size() || field + 2 > packet.size()) return refuse(SplitError::BadHeader);
      // The field holds the pseudo-header sum; the rest is summed from start.
      std::uint16_t folded = checksumFold(checksumAdd(outs[0].subspan(start, packet.size() - start)));
      store16(outs[0].data() + field, std::uint16_t(~folded));
    }
    sizes[0] = packet.size();
    r.produced = 1;
    return r;
  }
  if (!knownGso(gso) || vh.gsoSize == 0 || packet.size() > kMaxSuperPacket) return refuse(SplitError::BadHeader);
  IpLayout ip;
  if (!parseIp(packet, ip) || (gso != kGsoUdpL4 && ip.v6 != (gso == kGsoTcpV6))) return refuse(SplitError::BadIpHeader);
  std::size_t l4Header = transportHeaderBytes(packet, ip, gso);
  if (l4Header == 0) return refuse(SplitError::BadTransport);
  bool tcp = ip.protocol == kProtoTcp;
  std::size_t headerBytes = ip.headerBytes + l4Header;
  std::size_t payload = packet.size() - headerBytes;
  // Rounded up: 3000 payload bytes at gsoSize 1400 give (3000 + 1399) / 1400 = 3 segments of 1400,
  // 1400 and 200 bytes. A packet without payload still yields one segment, its bare headers.
  r.total = std::max<std::size_t>(1, (payload + vh.gsoSize - 1) / vh.gsoSize);
  if (r.total > kMaxSegmentsPerTrain) return refuse(SplitError::TooManySegments);
  if (firstSegment >= r.total) return r;
  std::size_t count = std::min(r.total - firstSegment, room);
  // The outputs are all measured before the first is written, so a refusal here leaves none half
  // done.
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t offset = (firstSegment + k) * vh.gsoSize;
    if (headerBytes + std::min<std::size_t>(vh.gsoSize, payload - offset) > outs[k].size())
      return refuse(SplitError::BadHeader);
  }
  const std::uint8_t* in = packet.data();
  std::uint16_t firstId = ip.v6 ? 0 : load16(in + 4);
  std::uint32_t firstSeq = tcp ? load32(in + ip.headerBytes + 4) : 0;
  std::uint8_t tcpFlags = tcp ? in[ip.headerBytes + 13] : 0;
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t i = firstSegment + k;
    std::size_t offset = i * vh.gsoSize;
    std::size_t segPayload = std::min<std::size_t>(vh.gsoSize, payload - offset);
    std::size_t segBytes = headerBytes + segPayload;
    std::uint8_t* out = outs[k].data();
    std::memcpy(out, in, headerBytes);
    std::memcpy(out + headerBytes, in + headerBytes + offset, segPayload);
    if (ip.v6) {
      store16(out + 4, std::uint16_t(segBytes - kIpv6HeaderBytes));
    } else {
      store16(out + 2, std::uint16_t(segBytes));
      // IDs count up from the original and wrap at 16 bits. The header checksum follows because it
      // covers the length and ID just set.
      store16(out + 4, std::uint16_t(firstId + i));
      fixIpv4Checksum(out, ip.headerBytes);
    }
    std::uint8_t* l4 = out + ip.headerBytes;
    std::size_t l4Bytes = segBytes - ip.headerBytes;
    std::size_t checksumField;
    if (tcp) {
      // Wraps modulo 2^32 as TCP expects. With a first sequence number of 1000 and gsoSize 1400,
      // segment index 2 gets 3800.
      store32(l4 + 4, firstSeq + std::uint32_t(offset));
      std::uint8_t flags = tcpFlags;
      // FIN and PSH belong to the end of the data, so only the last segment keeps them. CWR is a
      // one-time signal and stays on the first.
      if (i + 1 != r.total) flags &= std::uint8_t(~(kTcpFin | kTcpPsh));
      if (i != 0) flags &= std::uint8_t(~kTcpCwr);
      l4[13] = flags;
      checksumField = kTcpChecksumOffset;
    } else {
      store16(l4 + 4, std::uint16_t(l4Bytes));
      checksumField = kUdpChecksumOffset;
    }
    // The field lies inside the summed range, so the value copied from the large packet must be
    // cleared first.
    store16(l4 + checksumField, 0);
    std::uint32_t sum = pseudoHeaderSum(out, ip.v6, ip.protocol, l4Bytes);
    std::uint16_t check = std::uint16_t(~checksumFold(checksumAdd({l4, l4Bytes}, sum)));
    // UDP sends a computed zero as all ones: zero means "no checksum".
    if (!tcp && check == 0) check = 0xffff;
    store16(l4 + checksumField, check);
    sizes[k] = segBytes;
  }
  r.produced = count;
  return r;
}

// Makes one pass in packet order. A packet either extends the open group of its flow or starts a
// new one. The open array lists the groups that may still grow, and next_ chains packet indices
// from head to tail, ending in 0xffff.
void TcpCoalescer::plan(std::span<const std::span<const std::uint8_t>> packets) {
  packets_ = packets;
  groupCount_ = 0;
  std::array<std::uint16_t, kMaxOpenFlows> open{};
  std::size_t openCount = 0;
  auto single = [&](std::size_t i) {
    Group& g = groups_[groupCount_++];
    g = Group{};
    g.head = g.tail = std::uint16_t(i);
    g.count = 1;
    next_[i] = 0xffff;
  };
  std::size_t n = std::min(packets.size(), kMaxPackets);
  for (std::size_t i = 0; i < n; ++i) {
    std::span<const std::uint8_t> p = packets[i];
    IpLayout ip;
    std::size_t l4Header = 0;
    if (parseIp(p, ip) && ip.protocol == kProtoTcp)
      l4Header = transportHeaderBytes(p, ip, ip.v6 ? kGsoTcpV6 : kGsoTcpV4);
    std::size_t headerBytes = ip.headerBytes + l4Header;
    std::uint8_t flags = l4Header ? p[ip.headerBytes + 13] : 0;
    // Only plain data segments travel merged: anything that opens, closes
    // or resets a connection, or signals congestion, goes alone.
    bool candidate = l4Header != 0 && (ip.v6 || ip.headerBytes == 20) && p.size() > headerBytes &&
                     (flags & kTcpAck) && !(flags & ~(kTcpAck | kTcpPsh)) &&
                     p.size() == (ip.v6 ? kIpv6HeaderBytes + load16(&p[4]) : load16(&p[2]));
    // A candidate also needs payload, no IPv4 options, and an IP length equal to the buffer size,
    // so trailing padding cannot end up inside merged data.
    if (!candidate) {
      single(i);
      continue;
    }
    std::size_t payload = p.size() - headerBytes;
    std::uint32_t seq = load32(&p[ip.headerBytes + 4]);
    // The group of the same flow still open, if any.
    std::size_t slot = openCount;
    for (std::size_t s = 0; s < openCount; ++s) {
      const Group& g = groups_[open[s]];
      std::span<const std::uint8_t> h = packets[g.head];
      if (g.v6 != ip.v6 || g.headerBytes != headerBytes) continue;
      // The skipped fields vary between segments or are rebuilt: the length in IPv6; the length,
      // ID and checksum in IPv4. The rest, including TTL and traffic class, must match because the
      // head's header will stand for the whole group.
      bool sameIp = ip.v6 ? std::memcmp(&h[0], &p[0], 4) == 0 && std::memcmp(&h[6], &p[6], 34) == 0
                          : std::memcmp(&h[0], &p[0], 2) == 0 && std::memcmp(&h[6], &p[6], 4) == 0 &&
                                std::memcmp(&h[12], &p[12], 8) == 0;
      if (!sameIp || std::memcmp(&h[ip.headerBytes], &p[ip.headerBytes], 4) != 0) continue;
      slot = s;
      break;
    }
    if (slot < openCount) {
      Group& g = groups_[open[slot]];
      std::span<const std::uint8_t> h = packets[g.head];
      std::size_t l4 = ip.headerBytes;
      // Same acknowledgement, data offset and options: the receiver's GRO
      // asks the same before merging.
      bool continues = seq == g.nextSeq && payload <= g.segmentBytes &&
                       std::memcmp(&h[l4 + 8], &p[l4 + 8], 5) == 0 &&
                       std::memcmp(&h[l4 + 20], &p[l4 + 20], l4Header - 20) == 0 &&
                       g.headerBytes + g.payloadBytes + payload <= kMaxSuperPacket;
      // If the head has sequence 1000 and 1400 bytes, nextSeq is 2400. A packet with sequence 2400
      // and 600 bytes joins, raising payloadBytes to 2000 and nextSeq to 3000.
      if (continues) {
        next_[g.tail] = std::uint16_t(i);
        next_[i] = 0xffff;
        g.tail = std::uint16_t(i);
        ++g.count;
        g.payloadBytes += std::uint32_t(payload);
        g.nextSeq = seq + std::uint32_t(payload);
        // Cutting by gsoSize gives equal pieces with only the last one short, so a shorter segment
        // must end its group. PSH ends it too, which keeps the flag on the tail.
        if (payload < g.segmentBytes || (flags & kTcpPsh)) {
          g.open = false;
          open[slot] = open[--openCount];
        }
        continue;
      }
      // Out of order or different: this flow's group ends here.
      g.open = false;
      open[slot] = open[--openCount];
    }
    single(i);
    Group& g = groups_[groupCount_ - 1];
    g.headerBytes = std::uint16_t(headerBytes);
    g.ipHeaderBytes = std::uint16_t(ip.headerBytes);
    // The first packet fixes the segment size; later ones may be shorter but not longer.
    g.segmentBytes = std::uint16_t(payload);
    g.payloadBytes = std::uint32_t(payload);
    g.nextSeq = seq + std::uint32_t(payload);
    g.v6 = ip.v6;
    if (flags & kTcpPsh) continue;
    g.open = true;
    // With the table full, the group in slot 0 stops growing to make room. It stays in groups_ and
    // is gathered like the others.
    if (openCount == kMaxOpenFlows) {
      groups_[open[0]].open = false;
      open[0] = open[--openCount];
    }
    open[openCount++] = std::uint16_t(groupCount_ - 1);
  }
  for (std::size_t i = n; i < packets.size() && groupCount_ < kMaxPackets; ++i) single(i);
}

// Returns the number of pieces, or 0 when header or pieces is too small. A merged group needs
// count + 1 pieces, and pieces[0] then points into header, so that buffer must live as long as the
// pieces.
std::size_t TcpCoalescer::gather(std::size_t gi, VirtioNetHeader& vh, std::span<std::uint8_t> header,
                                 std::span<std::span<const std::uint8_t>> pieces) const {
  const Group& g = groups_[gi];
  vh = VirtioNetHeader{};
  if (pieces.empty()) return 0;
  // A lone packet goes out as it came, with its own checksum and a zeroed vh.
  if (g.count == 1) {
    pieces[0] = packets_[g.head];
    return 1;
  }
  if (pieces.size() < std::size_t(g.count) + 1 || header.size() < g.headerBytes) return 0;
  std::span<const std::uint8_t> first = packets_[g.head];
  std::uint8_t* h = header.data();
  std::memcpy(h, first.data(), g.headerBytes);
  std::size_t total = g.headerBytes + g.payloadBytes;
  if (g.v6) {
    store16(h + 4, std::uint16_t(total - kIpv6HeaderBytes));
  } else {
    store16(h + 2, std::uint16_t(total));
    fixIpv4Checksum(h, g.ipHeaderBytes);
  }
  std::uint8_t* tcp = h + g.ipHeaderBytes;
  tcp[13] |= packets_[g.tail][g.ipHeaderBytes + 13] & kTcpPsh;
  // A partial checksum: the pseudo-header sum only, which the receiving
  // stack treats like a segment a local sender has not finished.
  std::size_t l4Bytes = total - g.ipHeaderBytes;
  // Stored without inversion: whoever completes the checksum sums from checksumStart with this
  // field included and inverts the result, as splitSuperPacket does for kVnetNeedsChecksum.
  store16(tcp + kTcpChecksumOffset, checksumFold(pseudoHeaderSum(h, g.v6, kProtoTcp, l4Bytes)));
  vh.flags = kVnetNeedsChecksum;
  vh.gsoType = g.v6 ? kGsoTcpV6 : kGsoTcpV4;
  vh.headerLength = g.headerBytes;
  vh.gsoSize = g.segmentBytes;
  vh.checksumStart = g.ipHeaderBytes;
  vh.checksumOffset = kTcpChecksumOffset;
  std::size_t n = 0;
  pieces[n++] = header.first(g.headerBytes);
  // One cut fits all members, because plan admits only packets with the head's headerBytes.
  for (std::uint16_t i = g.head; i != 0xffff; i = next_[i]) pieces[n++] = packets_[i].subspan(g.headerBytes);
  return n;
}

}  // namespace veyra::wg
