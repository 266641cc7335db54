/*
 * Checks both directions of segmentation offload on hand-built packets: splitSuperPacket cuts a
 * large packet into wire-sized ones, and TcpCoalescer joins such packets again. A Spec goes
 * through build, which fills in complete checksums, then asTrain, which leaves the transport
 * checksum partial, and trainHeader, which describes the result to the splitter. The coalescer
 * tests take most of their input from segments, which itself calls the splitter, so a broken
 * splitter makes them fail too. Expected checksums come from the small routines here and not from
 * the code under test.
 */
#include "wg/offload.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace veyra::wg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bits of byte 13 of the TCP header.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(be16(p)) << 16 | be16(p + 2); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, std::uint16_t(v >> 16));
  put16(p + 2, std::uint16_t(v));
}

// A byte-pair sum, deliberately the plain textbook form.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  // The sum is not folded here, so that calls can be chained through s. An IP packet of at most
  // 65535 bytes adds less than 2^31, which leaves room in 32 bits.
  for (std::size_t i = 0; i + 1 < n; i += 2) s += be16(p + i);
  // An odd last byte counts as the high half of a pair padded with zero: 01 02 03 gives 0x0102 +
  // 0x0300 = 0x0402.
  if (n % 2) s += std::uint32_t(p[n - 1]) << 8;
  return s;
}
// Adds the carries back in until 16 bits are left. One pass may not be enough: 0x1ffff becomes
// 0x10000 and only then 1.
std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return std::uint16_t(s);
}

// The defaults describe an IPv4 TCP ACK without payload. The tests use designated initializers,
// which must follow declaration order, so moving a field breaks them.
struct Spec {
  bool v6 = false;
  bool udp = false;
  std::size_t payload = 0;
  std::uint32_t seq = 1000;
  std::uint8_t flags = kAck;
  // Must be a multiple of 4 and at most 40, because the TCP data offset counts 32-bit words in
  // four bits.
  std::size_t optionBytes = 0;  // TCP options (timestamps: 12)
  std::uint8_t optionFill = 1;  // NOP, or a value to tell two option sets apart
  std::uint8_t srcLast = 1;     // last byte of the source address: the flow
  std::uint16_t ipId = 100;
};

// The low four bits of an IPv4 header's first byte count 32-bit words: 0x45 gives 5 * 4 = 20. IPv6
// is taken as its fixed 40 bytes, without extension headers.
std::size_t ipHeaderBytes(const Bytes& p) { return p[0] >> 4 == 6 ? 40 : std::size_t(p[0] & 0x0f) * 4; }

// The pseudo-header sum for the transport part of `p`.
std::uint32_t pseudo(const Bytes& p) {
  std::size_t ih = ipHeaderBytes(p);
  bool v6 = p[0] >> 4 == 6;
  std::uint8_t proto = v6 ? p[6] : p[9];
  // The transport length comes from the buffer size and not from a header field, so the buffer
  // must hold exactly one packet with nothing after it.
  std::size_t l4 = p.size() - ih;
  std::uint32_t s = v6 ? sum16(&p[8], 32) : sum16(&p[12], 8);
  return s + proto + std::uint32_t(l4);
}

// Recomputes every checksum of a packet as a sender would.
void finish(Bytes& p) {
  std::size_t ih = ipHeaderBytes(p);
  bool v6 = p[0] >> 4 == 6;
  if (!v6) {
    // The field is zeroed first, since a value left in it would be counted into the new sum.
    put16(&p[10], 0);
    put16(&p[10], std::uint16_t(~fold(sum16(p.data(), ih))));
  }
  bool udp = (v6 ? p[6] : p[9]) == 17;
  // The checksum lies 6 bytes into a UDP header and 16 bytes into a TCP header.
  std::size_t field = ih + (udp ? 6 : 16);
  put16(&p[field], 0);
  put16(&p[field], std::uint16_t(~fold(sum16(&p[ih], p.size() - ih, pseudo(p)))));
}

Bytes build(const Spec& s) {
  std::size_t ih = s.v6 ? 40 : 20;
  std::size_t th = s.udp ? 8 : 20 + s.optionBytes;
  // The vector starts zeroed, so only fields with another value are written below.
  Bytes p(ih + th + s.payload);
  if (s.v6) {
    p[0] = 0x60;
    put16(&p[4], std::uint16_t(p.size() - 40));
    p[6] = s.udp ? 17 : 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = s.srcLast;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    put16(&p[2], std::uint16_t(p.size()));
    put16(&p[4], s.ipId);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = s.udp ? 17 : 6;
    p[12] = 10, p[15] = s.srcLast;
    p[16] = 10, p[19] = 2;
  }
  std::uint8_t* l4 = &p[ih];
  put16(l4, 40000);
  put16(l4 + 2, 5201);
  if (s.udp) {
    put16(l4 + 4, std::uint16_t(8 + s.payload));
  } else {
    put32(l4 + 4, s.seq);
    put32(l4 + 8, 777);
    // The header length in words goes into the upper four bits: with 12 option bytes th is 32, so
    // 8 and the byte 0x80.
    l4[12] = std::uint8_t((th / 4) << 4);
    l4[13] = s.flags;
    put16(l4 + 14, 500);
    std::memset(l4 + 20, s.optionFill, s.optionBytes);
  }
  // The pattern repeats only every 256 bytes, so payload copied from a slightly wrong offset shows
  // up in a comparison.
  for (std::size_t i = 0; i < s.payload; ++i) p[ih + th + i] = std::uint8_t(i * 7 + s.seq);
  // Has to come last, because the transport checksum covers the header fields and the payload
  // written above.
  finish(p);
  return p;
}

// The super-packet the kernel hands over: checksum left partial.
Bytes asTrain(Bytes p) {
  // The partial value is the folded pseudo-header sum, not complemented. Whoever completes it sums
  // the transport part with this value still in the field and stores the complement.
  std::size_t ih = ipHeaderBytes(p);
  bool udp = (p[0] >> 4 == 6 ? p[6] : p[9]) == 17;
  put16(&p[ih + (udp ? 6 : 16)], fold(pseudo(p)));
  return p;
}

// Reads the header bytes of p without bounds checks, so p must be a well-formed packet.
VirtioNetHeader trainHeader(const Bytes& p, std::uint16_t gsoSize) {
  bool v6 = p[0] >> 4 == 6;
  std::size_t ih = ipHeaderBytes(p);
  bool udp = (v6 ? p[6] : p[9]) == 17;
  VirtioNetHeader vh;
  vh.flags = kVnetNeedsChecksum;
  vh.gsoType = udp ? kGsoUdpL4 : v6 ? kGsoTcpV6 : kGsoTcpV4;
  // All headers up to the payload: IPv4 TCP with 12 option bytes gives 20 + 32 = 52. The segment
  // size below counts payload only.
  vh.headerLength = std::uint16_t(ih + (udp ? 8 : std::size_t(p[ih + 12] >> 4) * 4));
  vh.gsoSize = gsoSize;
  vh.checksumStart = std::uint16_t(ih);
  vh.checksumOffset = udp ? 6 : 16;
  return vh;
}

struct Outputs {
  std::vector<Bytes> storage;
  std::vector<std::span<std::uint8_t>> spans;
  std::vector<std::size_t> sizes;
  // The spans point into the buffers in storage, so neither storage nor its elements may be
  // resized afterwards, and a copy's spans would still refer to the original's buffers.
  explicit Outputs(std::size_t n, std::size_t each = 1500) : storage(n, Bytes(each)), sizes(n) {
    for (auto& b : storage) spans.emplace_back(b);
  }
  // Trims the buffer to the size the splitter reported, so it is meaningful only for an index
  // below produced.
  Bytes packet(std::size_t i) const { return Bytes(storage[i].begin(), storage[i].begin() + sizes[i]); }
};

// Every checksum of `p` verifies.
void expectValidChecksums(const Bytes& p, const std::string& what) {
  std::size_t ih = ipHeaderBytes(p);
  // Summing data together with its correct checksum folds to 0xffff, because the stored complement
  // fills in the missing bits. No field needs to be zeroed first.
  if (p[0] >> 4 == 4) {
    EXPECT_EQ(fold(sum16(p.data(), ih)), 0xffff) << what << ": IPv4 header";
  }
  EXPECT_EQ(fold(sum16(&p[ih], p.size() - ih, pseudo(p))), 0xffff) << what << ": transport";
}

struct SplitCase {
  const char* name;
  Spec spec;
  std::uint16_t gsoSize;
  std::vector<std::size_t> payloads;  // of each segment
};

TEST(SplitSuperPacket, CutsTrainsIntoPacketsWithTheirOwnHeaders) {
  // The payloads follow from dividing by the segment size: 3000 bytes at 1368 make 1368, 1368 and
  // a rest of 264. A payload shorter than one segment still gives one packet.
  const SplitCase cases[] = {
      {"IPv4 TCP with timestamps, short last", {.payload = 3000, .flags = kAck | kPsh | kFin | kCwr, .optionBytes = 12},
       1368, {1368, 1368, 264}},
      {"IPv6 TCP, exact multiple", {.v6 = true, .payload = 2720}, 1360, {1360, 1360}},
      {"IPv4 UDP", {.udp = true, .payload = 2500}, 1000, {1000, 1000, 500}},
      {"IPv6 UDP, one segment", {.v6 = true, .udp = true, .payload = 700}, 1000, {700}},
      {"IPv4 TCP, sequence wraps", {.payload = 2000, .seq = 0xfffffc00}, 1000, {1000, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes original = build(c.spec);
    Bytes train = asTrain(original);
    // Eight buffers are more than any case needs, so produced and total must agree here.
    Outputs out(8);
    auto r = splitSuperPacket(trainHeader(train, c.gsoSize), train, 0, out.spans, out.sizes);
    ASSERT_EQ(r.error, SplitError::None);
    ASSERT_EQ(r.produced, c.payloads.size());
    EXPECT_EQ(r.total, c.payloads.size());
    std::size_t ih = ipHeaderBytes(original);
    std::size_t hb = ih + (c.spec.udp ? 8 : 20 + c.spec.optionBytes);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < r.produced; ++i) {
      std::string what = "segment " + std::to_string(i);
      Bytes seg = out.packet(i);
      ASSERT_EQ(seg.size(), hb + c.payloads[i]) << what;
      expectValidChecksums(seg, what);
      EXPECT_EQ(0, std::memcmp(&seg[hb], &original[hb + offset], c.payloads[i])) << what << ": payload";
      if (c.spec.v6) {
        EXPECT_EQ(be16(&seg[4]), seg.size() - 40) << what;
      } else {
        EXPECT_EQ(be16(&seg[2]), seg.size()) << what;
        // Each IPv4 segment takes the next id: 100, 101, 102.
        EXPECT_EQ(be16(&seg[4]), c.spec.ipId + i) << what << ": IPv4 id";
      }
      if (c.spec.udp) {
        EXPECT_EQ(be16(&seg[ih + 4]), 8 + c.payloads[i]) << what;
      } else {
        // The cast keeps the expected number modulo 2^32, as TCP sequence numbers are.
        EXPECT_EQ(be32(&seg[ih + 4]), std::uint32_t(c.spec.seq + offset)) << what << ": seq";
        EXPECT_EQ(0, std::memcmp(&seg[ih + 20], &original[ih + 20], c.spec.optionBytes)) << what << ": options";
        bool last = i + 1 == r.produced;
        // PSH and FIN belong to the last segment only, CWR to the first only. In the three-segment
        // case the flags become ACK|CWR, ACK and ACK|PSH|FIN.
        std::uint8_t want = c.spec.flags;
        if (!last) want &= std::uint8_t(~(kPsh | kFin));
        if (i != 0) want &= std::uint8_t(~kCwr);
        EXPECT_EQ(seg[ih + 13], want) << what << ": flags";
      }
      offset += c.payloads[i];
    }
  }
}

TEST(SplitSuperPacket, HandsATrainOutOverSeveralCalls) {
  Bytes train = asTrain(build({.payload = 5000}));
  VirtioNetHeader vh = trainHeader(train, 1000);
  Outputs all(8), part(2);
  auto whole = splitSuperPacket(vh, train, 0, all.spans, all.sizes);
  ASSERT_EQ(whole.produced, 5u);
  // Two buffers for five segments: the calls start at 0, 2 and 4 and produce 2, 2 and 1. The
  // caller advances first itself, while total stays 5. Each piece must equal the one from the
  // single large call, so no segment may depend on an earlier call.
  for (std::size_t first = 0; first < 5; first += 2) {
    auto r = splitSuperPacket(vh, train, first, part.spans, part.sizes);
    ASSERT_EQ(r.error, SplitError::None);
    EXPECT_EQ(r.total, 5u);
    ASSERT_EQ(r.produced, std::min<std::size_t>(2, 5 - first));
    for (std::size_t k = 0; k < r.produced; ++k) EXPECT_EQ(part.packet(k), all.packet(first + k)) << first + k;
  }
}

TEST(SplitSuperPacket, FinishesThePartialChecksumOfASinglePacket) {
  Bytes original = build({.udp = true, .payload = 333});
  Bytes partial = asTrain(original);
  // A segment size of zero is fine here because the type set next is kGsoNone: the packet is not
  // cut, only its checksum is completed.
  VirtioNetHeader vh = trainHeader(partial, 0);
  vh.gsoType = kGsoNone;
  Outputs out(1);
  auto r = splitSuperPacket(vh, partial, 0, out.spans, out.sizes);
  ASSERT_EQ(r.produced, 1u);
  EXPECT_EQ(out.packet(0), original);
  // Without the flag the packet passes untouched.
  vh.flags = 0;
  r = splitSuperPacket(vh, original, 0, out.spans, out.sizes);
  ASSERT_EQ(r.produced, 1u);
  EXPECT_EQ(out.packet(0), original);
}

TEST(SplitSuperPacket, RefusesWhatDoesNotAddUp) {
  Bytes tcp4 = asTrain(build({.payload = 3000}));
  Bytes tcp6 = asTrain(build({.v6 = true, .payload = 3000}));
  Bytes udp4 = asTrain(build({.udp = true, .payload = 3000}));
  struct Case {
    const char* name;
    Bytes packet;
    VirtioNetHeader vh;
    SplitError want;
  };
  // Takes the header by value, so each case changes its own copy.
  auto with = [](VirtioNetHeader vh, auto change) {
    change(vh);
    return vh;
  };
  Bytes badOffset = tcp4;
  badOffset[20 + 12] = 0xf0;  // 60-byte TCP header claimed, 20 there... and payload follows
  // 20 bytes of IPv4 header and only 10 of the TCP header.
  Bytes shortTcp(tcp4.begin(), tcp4.begin() + 30);
  Bytes notIp = tcp4;
  notIp[0] = 0x35;
  Bytes fragment = tcp4;
  fragment[6] = 0x20;  // more fragments
  // Broken packets are paired with the header of the intact tcp4, since trainHeader would read out
  // of bounds on the short or empty ones. A segment size of 1600 needs 1640 bytes with headers,
  // more than the 1500 in a buffer. A size of 1 would make 3000 segments; that is an error in
  // itself, whereas merely having too few buffers is not.
  const Case cases[] = {
      {"no segment size", tcp4, with(trainHeader(tcp4, 1000), [](auto& v) { v.gsoSize = 0; }), SplitError::BadHeader},
      {"unknown type", tcp4, with(trainHeader(tcp4, 1000), [](auto& v) { v.gsoType = 3; }), SplitError::BadHeader},
      {"TCPv4 type on IPv6", tcp6, with(trainHeader(tcp6, 1000), [](auto& v) { v.gsoType = kGsoTcpV4; }),
       SplitError::BadIpHeader},
      {"TCPv6 type on IPv4", tcp4, with(trainHeader(tcp4, 1000), [](auto& v) { v.gsoType = kGsoTcpV6; }),
       SplitError::BadIpHeader},
      {"UDP type on TCP", tcp4, with(trainHeader(tcp4, 1000), [](auto& v) { v.gsoType = kGsoUdpL4; }),
       SplitError::BadTransport},
      {"TCP type on UDP", udp4, with(trainHeader(udp4, 1000), [](auto& v) { v.gsoType = kGsoTcpV4; }),
       SplitError::BadTransport},
      {"not IP", notIp, trainHeader(tcp4, 1000), SplitError::BadIpHeader},
      {"IPv4 fragment", fragment, trainHeader(tcp4, 1000), SplitError::BadIpHeader},
      {"truncated TCP header", shortTcp, trainHeader(tcp4, 1000), SplitError::BadTransport},
      {"segments larger than a buffer", tcp4, trainHeader(tcp4, 1600), SplitError::BadHeader},
      {"too many segments", tcp4, trainHeader(tcp4, 1), SplitError::TooManySegments},
      {"checksum field past the end", tcp4,
       with(trainHeader(tcp4, 0), [](auto& v) { v.gsoType = kGsoNone, v.checksumOffset = 4000; }),
       SplitError::BadHeader},
      {"empty", Bytes{}, trainHeader(tcp4, 1000), SplitError::BadIpHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outputs out(64);
    auto r = splitSuperPacket(c.vh, c.packet, 0, out.spans, out.sizes);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(r.produced, 0u);
  }
  // A bad data offset is caught whatever it claims, never read past.
  Outputs out(64);
  // Cut to 60 bytes, the packet has 40 left after the IPv4 header, less than the 60 its data
  // offset claims. At full length the claim would fit inside the payload.
  auto r = splitSuperPacket(trainHeader(tcp4, 1000), Bytes(badOffset.begin(), badOffset.begin() + 60), 0,
                            out.spans, out.sizes);
  EXPECT_EQ(r.error, SplitError::BadTransport);
}

// Plans `packets` and returns, per group, the member count and the bytes
// the group writes (virtio-net header fields aside).
struct Written {
  std::size_t members;
  VirtioNetHeader vh;
  Bytes bytes;
};
std::vector<Written> coalesce(const std::vector<Bytes>& packets) {
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  TcpCoalescer c;
  c.plan(spans);
  std::vector<Written> out;
  for (std::size_t g = 0; g < c.groups(); ++g) {
    std::array<std::uint8_t, TcpCoalescer::kMaxHeaderBytes> header{};
    // One piece for the headers and one for each member's payload.
    std::vector<std::span<const std::uint8_t>> pieces(c.groupSize(g) + 1);
    Written w{c.groupSize(g), {}, {}};
    std::size_t n = c.gather(g, w.vh, header, pieces);
    // Copies the bytes out at once, because header and pieces last only for this round of the
    // loop.
    for (std::size_t i = 0; i < n; ++i) w.bytes.insert(w.bytes.end(), pieces[i].begin(), pieces[i].end());
    out.push_back(std::move(w));
  }
  return out;
}

// The segments a sender with MSS `mss` makes of `s`.
std::vector<Bytes> segments(const Spec& s, std::uint16_t mss) {
  Bytes train = asTrain(build(s));
  // Holds at most 64 segments, so callers must keep the payload within 64 times mss.
  Outputs out(64);
  auto r = splitSuperPacket(trainHeader(train, mss), train, 0, out.spans, out.sizes);
  std::vector<Bytes> v;
  for (std::size_t i = 0; i < r.produced; ++i) v.push_back(out.packet(i));
  return v;
}

TEST(TcpCoalescer, MergesASegmentedTrainBackIntoOne) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Spec s{.v6 = v6, .payload = 5000, .flags = kAck | kPsh, .optionBytes = 12};
    Bytes original = build(s);
    // 5000 bytes at 1200 make four full segments and one of 200, hence five members.
    auto groups = coalesce(segments(s, 1200));
    ASSERT_EQ(groups.size(), 1u);
    const Written& w = groups[0];
    EXPECT_EQ(w.members, 5u);
    std::size_t ih = v6 ? 40 : 20;
    EXPECT_EQ(w.vh.gsoType, v6 ? kGsoTcpV6 : kGsoTcpV4);
    EXPECT_EQ(w.vh.flags, kVnetNeedsChecksum);
    EXPECT_EQ(w.vh.gsoSize, 1200);
    EXPECT_EQ(w.vh.headerLength, ih + 32);
    EXPECT_EQ(w.vh.checksumStart, ih);
    EXPECT_EQ(w.vh.checksumOffset, 16);
    // The partial checksum is what the stack expects; the rest is the
    // original packet (the IPv4 id of the first segment included).
    EXPECT_EQ(w.bytes, asTrain(original));
    if (!v6) {
      // The merged packet has a new total length, so its IPv4 header checksum must have been
      // computed afresh.
      EXPECT_EQ(fold(sum16(w.bytes.data(), 20)), 0xffff);
    }
  }
}

TEST(TcpCoalescer, GroupsOnlyWhatTheReceiverMayMerge) {
  auto flowA = segments({.payload = 3000, .seq = 5000}, 1000);         // A0 A1 A2
  auto flowB = segments({.payload = 2000, .seq = 9000, .srcLast = 9}, 1000);  // B0 B1
  auto psh = segments({.payload = 3000, .seq = 5000, .flags = kAck | kPsh}, 1000);
  Bytes a1psh = flowA[1];
  a1psh[20 + 13] |= kPsh;
  // Sequence number 6000 directly continues tsA[0], so the different option bytes are what keeps
  // the two apart.
  Bytes a1otherTs = build({.payload = 1000, .seq = 6000, .optionBytes = 12, .optionFill = 7});
  auto tsA = segments({.payload = 2000, .seq = 5000, .optionBytes = 12}, 1000);
  Bytes syn = build({.payload = 0, .seq = 4999, .flags = kSyn});
  Bytes fin = build({.payload = 1000, .seq = 8000, .flags = kAck | kFin});
  Bytes udp = build({.udp = true, .payload = 1000});
  Bytes shortA0 = build({.payload = 500, .seq = 5000});
  // Starts at 5000 + 500, so there is no gap; it stays out because it is longer than the segment
  // before it.
  Bytes afterShortA0 = build({.payload = 1000, .seq = 5500});
  // Built on its own, it has IPv4 id 100 although flowA[1] has 101. It is still expected to join,
  // so grouping must not require consecutive ids.
  Bytes shortA2 = build({.payload = 500, .seq = 7000});
  Bytes afterShortA2 = build({.payload = 1000, .seq = 7500});
  Bytes pureAck = build({.payload = 0, .seq = 5000});
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<std::size_t> members;  // per group, in output order
  };
  // Groups come out in the order of their first members, which is why the interleaved flows give 3
  // and then 2. In the repeat case the second A0 opens a new group, and A1 joins that newer one.
  const Case cases[] = {
      {"one flow", flowA, {3}},
      {"two interleaved flows", {flowA[0], flowB[0], flowA[1], flowB[1], flowA[2]}, {3, 2}},
      {"a gap splits", {flowA[0], flowA[2]}, {1, 1}},
      {"a repeat splits", {flowA[0], flowA[0], flowA[1]}, {1, 2}},
      {"PSH ends a group", {flowA[0], a1psh, flowA[2]}, {2, 1}},
      {"a short segment ends a group", {flowA[0], flowA[1], shortA2, afterShortA2}, {3, 1}},
      {"nothing longer joins a short first segment", {shortA0, afterShortA0}, {1, 1}},
      {"PSH on the last is kept", psh, {3}},
      {"changed options split", {tsA[0], a1otherTs}, {1, 1}},
      {"control and non-TCP packets stay alone", {syn, flowA[0], flowA[1], udp, fin, pureAck}, {1, 2, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto groups = coalesce(c.packets);
    std::vector<std::size_t> members;
    for (const auto& g : groups) members.push_back(g.members);
    EXPECT_EQ(members, c.members);
    std::size_t bytesIn = 0, bytesOut = 0;
    for (const auto& p : c.packets) bytesIn += p.size();
    // Merging drops one header for each member after the first: three packets of 1040 bytes are
    // 3120 in, and one group of 3040 plus 2 * 40 is 3120 out. The constants hold for headers
    // without options, which is true of the groups merged here.
    for (const auto& g : groups) bytesOut += g.bytes.size() + (g.members - 1) * (g.bytes[0] >> 4 == 6 ? 60 : 40);
    EXPECT_EQ(bytesOut, bytesIn) << "every byte written once";
    for (const auto& g : groups) {
      // A packet left alone is not described as a train, so there is no segment type to check.
      if (g.members == 1) {
        EXPECT_EQ(g.vh.gsoType, kGsoNone);
        continue;
      }
      // Whatever was merged carries the PSH of its last member only if set.
      if (std::string(c.name) == "PSH ends a group" || std::string(c.name) == "PSH on the last is kept")
        EXPECT_TRUE(g.bytes[20 + 13] & kPsh);
      else
        EXPECT_FALSE(g.bytes[20 + 13] & kPsh);
    }
  }
}

TEST(TcpCoalescer, StaysWithinOneIpPacket) {
  // 70 full segments cannot become one: no group may pass 64 KiB.
  auto many = segments({.payload = 60000, .seq = 1}, 1000);
  // Continues at 1 + 60000. The stream is built in two parts because 70000 bytes exceed both the
  // 16-bit IPv4 length and the 64 buffers in segments.
  auto more = segments({.payload = 10000, .seq = 60001}, 1000);
  many.insert(many.end(), more.begin(), more.end());
  auto groups = coalesce(many);
  // The exact split is left open; only the size limit and, below, the total of 70 members are
  // fixed, so no segment may be lost at a group boundary.
  ASSERT_GE(groups.size(), 2u);
  std::size_t members = 0;
  for (const auto& g : groups) {
    EXPECT_LE(g.bytes.size(), kMaxSuperPacket);
    members += g.members;
  }
  EXPECT_EQ(members, 70u);
}

}  // namespace
}  // namespace veyra::wg
