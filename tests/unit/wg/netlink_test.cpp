/*
 * Checks both directions of the WireGuard netlink code. Writer builds reply buffers for
 * DeviceDumpReader, parseFamilyReply() and parseAck(), while the buffers made by the build
 * functions are decoded by readRequest() into a tree of Attr that the tests query. Writer fills in
 * lengths afterwards, so each start call needs its matching end call, innermost first.
 * checkSplit() walks the messages of a split change in order and compares the peers and addresses
 * it collects with the DeviceConfig that went in. Netlink integers are in host byte order; ports
 * and addresses inside socket addresses are in network order.
 */
#include "wg/netlink.hpp"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <set>
#include "cidr.hpp"
#include "filled_key.hpp"

// The kernel cannot be asked here, so the replies are written byte by byte
// as the kernel lays them out and our requests are decoded by an attribute
// reader of the test's own, independent of libmnl.
namespace veyra::wg::netlink {
namespace {

using namespace std::chrono_literals;

// Generic netlink family ids are assigned at run time, so a fixed one serves here as long as the
// written messages and the reader use the same value.
constexpr std::uint16_t kFamily = 0x1b;

using wg::testing::keyOf;
using wg::testing::net;

// ---- writing kernel replies ----

class Writer {
 public:
  void u16(std::uint16_t v) { raw(&v, 2); }
  void u32(std::uint32_t v) { raw(&v, 4); }
  void raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  // Netlink aligns attributes to 4 bytes. Padding by the size of the whole buffer works because
  // each message starts at a multiple of 4.
  void pad() {
    while (bytes.size() % 4) bytes.push_back(0);
  }
  // The length covers the 4-byte header and the payload but not the padding: "vy" with its NUL
  // gets length 7 and takes up 8 bytes.
  void attr(std::uint16_t type, const void* p, std::size_t n) {
    u16(static_cast<std::uint16_t>(4 + n));
    u16(type);
    raw(p, n);
    pad();
  }
  template <class T>
  void attrOf(std::uint16_t type, T v) {
    attr(type, &v, sizeof v);
  }
  // Returns an offset and not a pointer, since later appends may reallocate the buffer. The length
  // stays 0 until nestEnd() patches it.
  std::size_t nestStart(std::uint16_t type) {
    std::size_t at = bytes.size();
    u16(0);
    u16(type | NLA_F_NESTED);
    return at;
  }
  // Children are already padded, so their padding counts towards the nest's length. The field has
  // 16 bits, which limits a nest to less than 64 KiB.
  void nestEnd(std::size_t at) { patch16(at, static_cast<std::uint16_t>(bytes.size() - at)); }
  // nlmsghdr (+ genlmsghdr unless `genl` is false); close with end().
  std::size_t messageStart(std::uint16_t type, bool genl = true) {
    std::size_t at = bytes.size();
    u32(0);
    u16(type);
    // The flag marks one part of a multipart reply, whose end is announced by a separate
    // NLMSG_DONE message.
    u16(NLM_F_MULTI);
    u32(1);
    u32(0);
    if (genl) {
      std::uint8_t hdr[4] = {WG_CMD_GET_DEVICE, 1, 0, 0};
      raw(hdr, 4);
    }
    return at;
  }
  void messageEnd(std::size_t at) {
    // The message length has 32 bits, unlike that of an attribute, and is counted from `at`, so
    // several messages can follow each other in one buffer.
    std::uint32_t len = static_cast<std::uint32_t>(bytes.size() - at);
    std::memcpy(bytes.data() + at, &len, 4);
  }
  void patch16(std::size_t at, std::uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); }

  std::vector<std::uint8_t> bytes;
};

// Neither the address size nor the mask is checked against the family, which lets the malformed
// cases below use the same helper.
void writeAllowedIp(Writer& w, std::uint16_t family, std::vector<std::uint8_t> addr, std::uint8_t cidr) {
  auto ip = w.nestStart(0);
  w.attrOf<std::uint16_t>(WGALLOWEDIP_A_FAMILY, family);
  w.attr(WGALLOWEDIP_A_IPADDR, addr.data(), addr.size());
  w.attrOf<std::uint8_t>(WGALLOWEDIP_A_CIDR_MASK, cidr);
  w.nestEnd(ip);
}

// NLMSG_DONE carries an int: 0 for a normal end, a negative errno if the dump failed part way. It
// has no genlmsghdr.
void writeDone(Writer& w, int error) {
  auto m = w.messageStart(NLMSG_DONE, false);
  w.raw(&error, sizeof error);
  w.messageEnd(m);
}

// An error of 0 is how netlink acknowledges a request, so this also writes acks. The copy of the
// request's header inside nlmsgerr stays zero.
void writeError(Writer& w, int error) {
  auto m = w.messageStart(NLMSG_ERROR, false);
  nlmsgerr err{};
  err.error = error;
  w.raw(&err, sizeof err);
  w.messageEnd(m);
}

// The dump of device "vy" with two peers. The kernel ran out of room in
// the first message halfway through peer A's allowed IPs, so the second
// message starts with A again carrying only its key and the rest.
std::vector<std::uint8_t> twoMessageDump() {
  Writer w;
  auto m1 = w.messageStart(kFamily);
  w.attrOf<std::uint32_t>(WGDEVICE_A_IFINDEX, 7);
  w.attr(WGDEVICE_A_IFNAME, "vy", 3);
  auto priv = keyOf(0x11), pub = keyOf(0x22);
  w.attr(WGDEVICE_A_PRIVATE_KEY, priv.data(), 32);
  w.attr(WGDEVICE_A_PUBLIC_KEY, pub.data(), 32);
  w.attrOf<std::uint16_t>(WGDEVICE_A_LISTEN_PORT, 51920);
  w.attrOf<std::uint32_t>(WGDEVICE_A_FWMARK, 0x42);
  auto peers = w.nestStart(WGDEVICE_A_PEERS);
  auto a = w.nestStart(0);
  auto ka = keyOf(0xaa), zero = keyOf(0);
  w.attr(WGPEER_A_PUBLIC_KEY, ka.data(), 32);
  w.attr(WGPEER_A_PRESHARED_KEY, zero.data(), 32);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(51820);
  sin.sin_addr.s_addr = htonl(0x0a000002);
  w.attr(WGPEER_A_ENDPOINT, &sin, sizeof sin);
  w.attrOf<std::uint16_t>(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 20);
  // Seconds and nanoseconds, 64 bits each: 500'000'000 ns is the half second that the test adds as
  // 500ms.
  std::int64_t ts[2] = {1'700'000'000, 500'000'000};
  w.attr(WGPEER_A_LAST_HANDSHAKE_TIME, ts, sizeof ts);
  w.attrOf<std::uint64_t>(WGPEER_A_RX_BYTES, 123456);
  w.attrOf<std::uint64_t>(WGPEER_A_TX_BYTES, 654321);
  auto ips = w.nestStart(WGPEER_A_ALLOWEDIPS);
  writeAllowedIp(w, AF_INET, {100, 100, 3, 4}, 32);
  w.nestEnd(ips);
  // No test looks at this attribute; it only has to pass through the reader without an error.
  w.attrOf<std::uint32_t>(WGPEER_A_PROTOCOL_VERSION, 1);
  w.nestEnd(a);
  w.nestEnd(peers);
  w.messageEnd(m1);

  // Apart from the name, device values are not repeated here, so the reader must keep those it got
  // from the first message.
  auto m2 = w.messageStart(kFamily);
  w.attr(WGDEVICE_A_IFNAME, "vy", 3);
  peers = w.nestStart(WGDEVICE_A_PEERS);
  a = w.nestStart(0);
  w.attr(WGPEER_A_PUBLIC_KEY, ka.data(), 32);
  ips = w.nestStart(WGPEER_A_ALLOWEDIPS);
  writeAllowedIp(w, AF_INET, {192, 168, 10, 0}, 24);
  w.nestEnd(ips);
  w.nestEnd(a);
  auto b = w.nestStart(0);
  auto kb = keyOf(0xbb), psk = keyOf(0xcc);
  w.attr(WGPEER_A_PUBLIC_KEY, kb.data(), 32);
  w.attr(WGPEER_A_PRESHARED_KEY, psk.data(), 32);
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(443);
  // Bytes 0, 1 and 15 are set and the rest stay zero, which gives 2001::1.
  sin6.sin6_addr.s6_addr[0] = 0x20;
  sin6.sin6_addr.s6_addr[1] = 0x01;
  sin6.sin6_addr.s6_addr[15] = 0x01;
  w.attr(WGPEER_A_ENDPOINT, &sin6, sizeof sin6);
  std::int64_t never[2] = {0, 0};
  w.attr(WGPEER_A_LAST_HANDSHAKE_TIME, never, sizeof never);
  ips = w.nestStart(WGPEER_A_ALLOWEDIPS);
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 0xfd;
  writeAllowedIp(w, AF_INET6, v6, 64);
  w.nestEnd(ips);
  w.nestEnd(b);
  w.nestEnd(peers);
  w.messageEnd(m2);
  return w.bytes;
}

// Both dump messages arrive in one buffer and NLMSG_DONE in another, so the reader must carry its
// state from one feed() to the next. Peer A appears in both messages but must come out once, which
// is why two peers are expected and not three.
TEST(NetlinkDump, JoinsPeersSplitAcrossMessagesAndReadsEveryField) {
  DeviceDumpReader reader(kFamily);
  auto first = reader.feed(twoMessageDump());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(*first) << "the dump is not over before NLMSG_DONE";
  Writer done;
  writeDone(done, 0);
  auto second = reader.feed(done.bytes);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(*second);

  const auto& d = reader.device();
  EXPECT_EQ(d.name, "vy");
  EXPECT_EQ(d.privateKey, keyOf(0x11));
  EXPECT_EQ(d.publicKey, keyOf(0x22));
  EXPECT_EQ(d.listenPort, 51920);
  EXPECT_EQ(d.firewallMark, 0x42u);
  ASSERT_EQ(d.peers.size(), 2u);

  const auto& a = d.peers[0];
  EXPECT_EQ(a.publicKey, keyOf(0xaa));
  EXPECT_FALSE(a.presharedKey) << "an all-zero preshared key means none";
  ASSERT_TRUE(a.endpoint);
  EXPECT_EQ(a.endpoint->address.toText(), "10.0.0.2");
  EXPECT_EQ(a.endpoint->port, 51820);
  EXPECT_EQ(a.persistentKeepaliveInterval, 20s);
  ASSERT_TRUE(a.lastHandshake);
  EXPECT_EQ(a.lastHandshake->time_since_epoch(),
            std::chrono::duration_cast<std::chrono::system_clock::duration>(1'700'000'000s + 500ms));
  EXPECT_EQ(a.rxBytes, 123456u);
  EXPECT_EQ(a.txBytes, 654321u);
  // The order matters too: the address from the first message comes before the one from the
  // second.
  EXPECT_EQ(a.allowedIps, (std::vector{net("100.100.3.4/32"), net("192.168.10.0/24")}));

  const auto& b = d.peers[1];
  EXPECT_EQ(b.publicKey, keyOf(0xbb));
  EXPECT_EQ(b.presharedKey, keyOf(0xcc));
  ASSERT_TRUE(b.endpoint);
  EXPECT_EQ(b.endpoint->address.toText(), "2001::1");
  EXPECT_EQ(b.endpoint->port, 443);
  EXPECT_FALSE(b.lastHandshake) << "a zero time stamp means never";
  EXPECT_EQ(b.allowedIps, (std::vector{net("fd00::/64")}));
}

// The kernel sends errno values negated, and the error code must be positive again: -ENODEV goes
// in and ENODEV comes out. A nonzero NLMSG_DONE must fail just like NLMSG_ERROR.
TEST(NetlinkDump, ErrorRepliesKeepTheKernelErrno) {
  struct Case {
    const char* name;
    bool asDone;
    int error;
  } cases[] = {{"no such interface", false, -ENODEV},
               {"not a WireGuard link", false, -EOPNOTSUPP},
               {"dump ended by an error", true, -EPERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    if (c.asDone) writeDone(w, c.error);
    else writeError(w, c.error);
    DeviceDumpReader reader(kFamily);
    auto r = reader.feed(w.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), -c.error);
  }
}

// Each case spoils one thing in an otherwise well-formed message, and each must be reported as
// EPROTO and not skipped.
TEST(NetlinkDump, RejectsMalformedAttributes) {
  auto key = keyOf(0xaa);
  struct Case {
    const char* name;
    std::function<void(Writer&)> peerBody;
  } cases[] = {
      {"short public key", [&](Writer& w) { w.attr(WGPEER_A_PUBLIC_KEY, key.data(), 31); }},
      {"peer without key", [&](Writer& w) { w.attrOf<std::uint64_t>(WGPEER_A_RX_BYTES, 1); }},
      {"mask wider than the family",
       [&](Writer& w) {
         w.attr(WGPEER_A_PUBLIC_KEY, key.data(), 32);
         auto ips = w.nestStart(WGPEER_A_ALLOWEDIPS);
         writeAllowedIp(w, AF_INET, {10, 0, 0, 0}, 33);
         w.nestEnd(ips);
       }},
      {"IPv4 family with a 16-byte address",
       [&](Writer& w) {
         w.attr(WGPEER_A_PUBLIC_KEY, key.data(), 32);
         auto ips = w.nestStart(WGPEER_A_ALLOWEDIPS);
         writeAllowedIp(w, AF_INET, std::vector<std::uint8_t>(16, 1), 24);
         w.nestEnd(ips);
       }},
      {"endpoint too short for its family",
       [&](Writer& w) {
         w.attr(WGPEER_A_PUBLIC_KEY, key.data(), 32);
         sockaddr_in6 sin6{};
         sin6.sin6_family = AF_INET6;
         // 16 bytes would be enough for a sockaddr_in but not for the 28 of a sockaddr_in6, so the
         // size has to be judged by the family.
         w.attr(WGPEER_A_ENDPOINT, &sin6, 16);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    auto m = w.messageStart(kFamily);
    auto peers = w.nestStart(WGDEVICE_A_PEERS);
    auto p = w.nestStart(0);
    // The body runs inside the open peer nest, so the enclosing lengths come out right and only
    // the case's own mistake is left to find.
    c.peerBody(w);
    w.nestEnd(p);
    w.nestEnd(peers);
    w.messageEnd(m);
    DeviceDumpReader reader(kFamily);
    auto r = reader.feed(w.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), EPROTO);
  }
}

// Tries every shorter prefix, including the empty one. A cut exactly between the two messages
// leaves valid data, so an error is not demanded; it is enough that the reader does not report the
// end.
TEST(NetlinkDump, TruncatedBuffersNeverCrash) {
  auto dump = twoMessageDump();
  for (std::size_t len = 0; len < dump.size(); ++len) {
    std::vector<std::uint8_t> cut(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(len));
    DeviceDumpReader reader(kFamily);
    auto r = reader.feed(cut);
    EXPECT_FALSE(r && *r) << "a cut buffer never completes the dump";
  }
  // Garbage in every byte position of a valid buffer.
  for (std::size_t i = 0; i < dump.size(); ++i) {
    // Flips all bits of one byte at a time. The result is ignored because a changed byte inside a
    // key or a counter still leaves a valid dump.
    auto bent = dump;
    bent[i] ^= 0xff;
    DeviceDumpReader reader(kFamily);
    (void)reader.feed(bent);
  }
}

// ---- reading our requests ----

struct Attr {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> payload;
  std::vector<Attr> children;  // when NLA_F_NESTED is set

  // Searches direct children only and returns the first match, or nullptr if there is none. The
  // pointer is good only while this Attr lives and its children are unchanged.
  const Attr* find(std::uint16_t t) const {
    for (const auto& c : children)
      if (c.type == t) return &c;
    return nullptr;
  }
  template <class T>
  T as() const {
    // This check does not stop the function, so the copy below is limited to the smaller of the
    // two sizes and a short payload is not read past its end.
    EXPECT_EQ(payload.size(), sizeof(T));
    T v{};
    std::memcpy(&v, payload.data(), std::min(sizeof v, payload.size()));
    return v;
  }
};

std::vector<Attr> readAttrs(const std::uint8_t* p, std::size_t n) {
  std::vector<Attr> out;
  while (n >= 4) {
    std::uint16_t len, type;
    std::memcpy(&len, p, 2);
    std::memcpy(&type, p + 2, 2);
    EXPECT_GE(len, 4);
    EXPECT_LE(len, n);
    // The expectations above only record a failure. Without this break, a length below 4 would
    // give a reversed payload range, and one above n would read past the buffer.
    if (len < 4 || len > n) break;
    Attr a;
    // The top bits of the type are flags, such as NLA_F_NESTED, and must go before types can be
    // compared.
    a.type = type & NLA_TYPE_MASK;
    a.payload.assign(p + 4, p + len);
    if (type & NLA_F_NESTED) a.children = readAttrs(p + 4, len - 4u);
    out.push_back(std::move(a));
    // Rounds up to the next multiple of 4: a length of 7 gives (7 + 3) & ~3 = 8.
    std::size_t step = (len + 3u) & ~3u;
    // The last attribute may lack its padding, as with n = 7 and step = 8. Stopping here keeps the
    // unsigned n from wrapping around.
    if (step >= n) break;
    p += step;
    n -= step;
  }
  return out;
}

struct Request {
  nlmsghdr header;
  genlmsghdr genl;
  Attr root;  // the message's attributes as children
};

// Expects exactly one message per buffer, so nlmsg_len must equal the buffer's size. Attributes
// start at byte 20, after 16 bytes of nlmsghdr and 4 of genlmsghdr.
Request readRequest(const Bytes& bytes) {
  Request r{};
  EXPECT_GE(bytes.size(), NLMSG_HDRLEN + GENL_HDRLEN);
  std::memcpy(&r.header, bytes.data(), sizeof r.header);
  EXPECT_EQ(r.header.nlmsg_len, bytes.size());
  std::memcpy(&r.genl, bytes.data() + NLMSG_HDRLEN, sizeof r.genl);
  r.root.children = readAttrs(bytes.data() + NLMSG_HDRLEN + GENL_HDRLEN, bytes.size() - NLMSG_HDRLEN - GENL_HDRLEN);
  return r;
}

// Keeps the terminating NUL, so comparisons also prove that it was sent. A missing attribute gives
// a readable mismatch instead of a null dereference.
std::string stringOf(const Attr* a) {
  if (!a) return "<absent>";
  return std::string(a->payload.begin(), a->payload.end());
}

TEST(NetlinkRequests, GetFamilyAndGetDeviceAskTheRightThings) {
  auto family = readRequest(buildGetFamilyRequest(9));
  EXPECT_EQ(family.header.nlmsg_type, GENL_ID_CTRL);
  EXPECT_EQ(family.header.nlmsg_seq, 9u);
  EXPECT_EQ(family.genl.cmd, CTRL_CMD_GETFAMILY);
  // Nine letters and the NUL make 10. The length is given because a string built from the literal
  // alone would stop at the NUL.
  EXPECT_EQ(stringOf(family.root.find(CTRL_ATTR_FAMILY_NAME)), std::string("wireguard\0", 10));

  auto get = readRequest(buildGetDeviceRequest(kFamily, 10, "vy"));
  EXPECT_EQ(get.header.nlmsg_type, kFamily);
  EXPECT_TRUE(get.header.nlmsg_flags & NLM_F_DUMP) << "the kernel only answers get-device as a dump";
  EXPECT_EQ(get.genl.cmd, WG_CMD_GET_DEVICE);
  EXPECT_EQ(get.genl.version, WG_GENL_VERSION);
  EXPECT_EQ(stringOf(get.root.find(WGDEVICE_A_IFNAME)), std::string("vy\0", 3));
}

TEST(NetlinkRequests, FamilyReplyGivesTheIdOrTheErrno) {
  Writer ok;
  auto m = ok.messageStart(GENL_ID_CTRL);
  ok.attr(CTRL_ATTR_FAMILY_NAME, "wireguard", 10);
  ok.attrOf<std::uint16_t>(CTRL_ATTR_FAMILY_ID, 0x23);
  ok.messageEnd(m);
  auto id = parseFamilyReply(ok.bytes);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 0x23);

  Writer missing;
  // ENOENT is the kernel's answer for a family name it does not know.
  writeError(missing, -ENOENT);
  auto none = parseFamilyReply(missing.bytes);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ENOENT);
}

TEST(NetlinkRequests, AckIsSuccessAndErrorKeepsErrno) {
  Writer ack;
  writeError(ack, 0);
  EXPECT_TRUE(parseAck(ack.bytes));
  Writer refused;
  writeError(refused, -EINVAL);
  auto st = parseAck(refused.bytes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), EINVAL);
  // An empty buffer holds no ack and must not pass for success.
  EXPECT_FALSE(parseAck({}));
}

// The three peers each lead to a different flag: replace allowed IPs, remove, and update-only.
// Flags are compared for equality, so an extra one would fail the test as well.
TEST(NetlinkRequests, SmallChangeFitsOneMessageWithEveryAttribute) {
  DeviceConfig change;
  change.privateKey = keyOf(0x11);
  change.listenPort = 51920;
  change.replacePeers = true;
  PeerConfig add;
  add.publicKey = keyOf(0xaa);
  add.endpoint = UdpEndpoint{*util::IpAddr::parse("10.0.0.2"), 51820};
  add.persistentKeepaliveInterval = 20s;
  add.replaceAllowedIps = true;
  add.allowedIps = {net("100.100.3.4/32"), net("fd00::/64")};
  PeerConfig drop;
  drop.publicKey = keyOf(0xbb);
  drop.remove = true;
  PeerConfig edit;
  edit.publicKey = keyOf(0xcc);
  edit.updateOnly = true;
  change.peers = {add, drop, edit};

  auto requests = buildSetDeviceRequests(kFamily, 5, "vy", change);
  ASSERT_TRUE(requests) << requests.error().message();
  ASSERT_EQ(requests->size(), 1u);
  auto r = readRequest(requests->front());
  EXPECT_EQ(r.header.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(r.header.nlmsg_seq, 5u);
  EXPECT_EQ(r.genl.cmd, WG_CMD_SET_DEVICE);
  EXPECT_EQ(stringOf(r.root.find(WGDEVICE_A_IFNAME)), std::string("vy\0", 3));
  ASSERT_TRUE(r.root.find(WGDEVICE_A_PRIVATE_KEY));
  EXPECT_EQ(r.root.find(WGDEVICE_A_PRIVATE_KEY)->as<Key>(), keyOf(0x11));
  EXPECT_EQ(r.root.find(WGDEVICE_A_LISTEN_PORT)->as<std::uint16_t>(), 51920);
  EXPECT_FALSE(r.root.find(WGDEVICE_A_FWMARK)) << "absent values stay absent";
  EXPECT_EQ(r.root.find(WGDEVICE_A_FLAGS)->as<std::uint32_t>(), WGDEVICE_F_REPLACE_PEERS);

  const Attr* peers = r.root.find(WGDEVICE_A_PEERS);
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->children.size(), 3u);
  const Attr& a = peers->children[0];
  EXPECT_EQ(a.find(WGPEER_A_PUBLIC_KEY)->as<Key>(), keyOf(0xaa));
  EXPECT_EQ(a.find(WGPEER_A_FLAGS)->as<std::uint32_t>(), WGPEER_F_REPLACE_ALLOWEDIPS);
  // as() also checks that the payload is exactly the size of a sockaddr_in, so an IPv4 endpoint
  // padded to the IPv6 size would be noticed.
  auto sin = a.find(WGPEER_A_ENDPOINT)->as<sockaddr_in>();
  EXPECT_EQ(sin.sin_family, AF_INET);
  EXPECT_EQ(ntohs(sin.sin_port), 51820);
  EXPECT_EQ(ntohl(sin.sin_addr.s_addr), 0x0a000002u);
  EXPECT_EQ(a.find(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL)->as<std::uint16_t>(), 20);
  const Attr* ips = a.find(WGPEER_A_ALLOWEDIPS);
  ASSERT_TRUE(ips);
  ASSERT_EQ(ips->children.size(), 2u);
  EXPECT_EQ(ips->children[0].find(WGALLOWEDIP_A_FAMILY)->as<std::uint16_t>(), AF_INET);
  EXPECT_EQ(ips->children[0].find(WGALLOWEDIP_A_IPADDR)->payload, (std::vector<std::uint8_t>{100, 100, 3, 4}));
  EXPECT_EQ(ips->children[0].find(WGALLOWEDIP_A_CIDR_MASK)->as<std::uint8_t>(), 32);
  EXPECT_EQ(ips->children[1].find(WGALLOWEDIP_A_FAMILY)->as<std::uint16_t>(), AF_INET6);
  EXPECT_EQ(ips->children[1].find(WGALLOWEDIP_A_IPADDR)->payload.size(), 16u);
  EXPECT_EQ(ips->children[1].find(WGALLOWEDIP_A_CIDR_MASK)->as<std::uint8_t>(), 64);

  EXPECT_EQ(peers->children[1].find(WGPEER_A_FLAGS)->as<std::uint32_t>(), WGPEER_F_REMOVE_ME);
  EXPECT_EQ(peers->children[2].find(WGPEER_A_FLAGS)->as<std::uint32_t>(), WGPEER_F_UPDATE_ONLY);
  EXPECT_FALSE(peers->children[2].find(WGPEER_A_ENDPOINT));
}

// Splits a large change and checks what the kernel would end up with:
// device values and the replace flags once, at the start; every peer and
// allowed IP exactly once and in order; every message within the limit.
void checkSplit(const DeviceConfig& change, std::size_t maxSize) {
  // The change must set privateKey and replacePeers, since both are expected in message 0. Each
  // peer needs a flag of its own, such as replaceAllowedIps, because a first part without flags
  // fails below.
  auto requests = buildSetDeviceRequests(kFamily, 100, "vy", change, maxSize);
  ASSERT_TRUE(requests) << requests.error().message();
  ASSERT_GT(requests->size(), 1u) << "the case is meant to need several messages";

  // Peers in order of arrival, with the allowed IPs of all their parts joined. `flagged` holds the
  // keys whose first part has been seen, so a peer that comes back later as if it were new fails
  // the insert.
  std::vector<std::pair<Key, std::vector<util::IpNet>>> seen;
  std::set<Key> flagged;
  for (std::size_t i = 0; i < requests->size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const auto& bytes = (*requests)[i];
    EXPECT_LE(bytes.size(), maxSize);
    auto r = readRequest(bytes);
    EXPECT_EQ(r.header.nlmsg_seq, 100 + i);
    EXPECT_EQ(stringOf(r.root.find(WGDEVICE_A_IFNAME)), std::string("vy\0", 3));
    EXPECT_EQ(r.root.find(WGDEVICE_A_PRIVATE_KEY) != nullptr, i == 0);
    EXPECT_EQ(r.root.find(WGDEVICE_A_FLAGS) != nullptr, i == 0) << "replace-peers again would drop earlier peers";
    const Attr* peers = r.root.find(WGDEVICE_A_PEERS);
    if (!peers) continue;
    for (const auto& p : peers->children) {
      Key k = p.find(WGPEER_A_PUBLIC_KEY)->as<Key>();
      // A part continues a peer only if it has the same key as the part just before it.
      // Neighbouring peers in the change therefore need different keys, or they would be merged
      // here.
      bool continuation = !seen.empty() && seen.back().first == k;
      if (const Attr* f = p.find(WGPEER_A_FLAGS)) {
        auto flags = f->as<std::uint32_t>();
        if (continuation) {
          EXPECT_EQ(flags & WGPEER_F_REPLACE_ALLOWEDIPS, 0u) << "a continuation must not clear earlier parts";
        } else {
          EXPECT_TRUE(flagged.insert(k).second);
        }
      } else {
        EXPECT_TRUE(continuation) << "a peer's first part carries its flags";
      }
      if (!continuation) seen.emplace_back(k, std::vector<util::IpNet>{});
      if (const Attr* ips = p.find(WGPEER_A_ALLOWEDIPS)) {
        for (const auto& ip : ips->children) {
          auto addr = ip.find(WGALLOWEDIP_A_IPADDR)->payload;
          // The address size gives the family's width: 4 bytes make 32 bits and 16 bytes make 128.
          int bits = static_cast<int>(addr.size() * 8);
          seen.back().second.push_back(
              util::IpNet{util::IpAddr::fromBytes(addr), util::IpNet::cidrMask(ip.find(WGALLOWEDIP_A_CIDR_MASK)->as<std::uint8_t>(), bits)});
        }
      }
    }
  }
  // Must stop the function on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(seen.size(), change.peers.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, change.peers[i].publicKey);
    EXPECT_EQ(seen[i].second, change.peers[i].allowedIps) << "peer " << i;
  }
}

// Each IPv4 entry takes at least 28 bytes, so 300 of them need about 8400 and cannot fit in 1024.
// The addresses stay distinct past 255: i = 256 gives 10.1.1.0.
TEST(NetlinkRequests, OnePeerWithManyAllowedIpsIsContinuedAcrossMessages) {
  DeviceConfig change;
  change.privateKey = keyOf(0x11);
  change.replacePeers = true;
  PeerConfig p;
  p.publicKey = keyOf(0xaa);
  p.replaceAllowedIps = true;
  for (int i = 0; i < 300; ++i)
    p.allowedIps.push_back(util::IpNet{util::IpAddr::v4(10, 1, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i)),
                                       util::IpNet::cidrMask(32, 32)});
  change.peers = {p};
  checkSplit(change, 1024);
}

TEST(NetlinkRequests, ManyPeersAreSpreadOverMessages) {
  DeviceConfig change;
  change.privateKey = keyOf(0x11);
  change.replacePeers = true;
  for (int i = 0; i < 60; ++i) {
    PeerConfig p;
    // Adding 1 gives the keys 1 to 60, all different and none of them all zero.
    p.publicKey = keyOf(static_cast<std::uint8_t>(i + 1));
    p.replaceAllowedIps = true;
    p.endpoint = UdpEndpoint{util::IpAddr::v4(192, 0, 2, static_cast<std::uint8_t>(i)), 51820};
    p.allowedIps = {util::IpNet{util::IpAddr::v4(100, 100, 1, static_cast<std::uint8_t>(i)), util::IpNet::cidrMask(32, 32)},
                    util::IpNet{util::IpAddr::v4(10, static_cast<std::uint8_t>(i), 0, 0), util::IpNet::cidrMask(16, 32)}};
    change.peers.push_back(p);
  }
  // With key, flags, endpoint and two allowed IPs, a peer needs 128 bytes, so 512 has room for at
  // most three beside the headers.
  checkSplit(change, 512);
}

// 100 entries of 28 bytes exceed the limit of 400 several times over, so this one peer has to be
// continued. Unlike the replace flag, update-only must be repeated on every part.
TEST(NetlinkRequests, UpdateOnlyStaysOnContinuations) {
  DeviceConfig change;
  PeerConfig p;
  p.publicKey = keyOf(0xaa);
  p.updateOnly = true;
  for (int i = 0; i < 100; ++i)
    p.allowedIps.push_back(util::IpNet{util::IpAddr::v4(10, 2, 0, static_cast<std::uint8_t>(i)), util::IpNet::cidrMask(32, 32)});
  change.peers = {p};
  auto requests = buildSetDeviceRequests(kFamily, 1, "vy", change, 400);
  ASSERT_TRUE(requests);
  ASSERT_GT(requests->size(), 1u);
  for (const auto& bytes : *requests) {
    auto r = readRequest(bytes);
    for (const auto& peer : r.root.find(WGDEVICE_A_PEERS)->children) {
      ASSERT_TRUE(peer.find(WGPEER_A_FLAGS));
      EXPECT_TRUE(peer.find(WGPEER_A_FLAGS)->as<std::uint32_t>() & WGPEER_F_UPDATE_ONLY)
          << "a later part without update-only would create the peer";
    }
  }
}

// Headers take 20 bytes, the name 8, the two nests 4 each and the key 36. These 72 bytes exceed 64
// before any flags or addresses, so splitting cannot help and the call must fail.
TEST(NetlinkRequests, LimitTooSmallForOnePeerFails) {
  DeviceConfig change;
  PeerConfig p;
  p.publicKey = keyOf(0xaa);
  change.peers = {p};
  auto requests = buildSetDeviceRequests(kFamily, 1, "vy", change, 64);
  ASSERT_FALSE(requests);
  EXPECT_EQ(requests.error().message(), "netlink message too small");
}

}  // namespace
}  // namespace veyra::wg::netlink
