/*
 * Builds the generic netlink requests that look up, read and change a kernel WireGuard device, and
 * parses the replies. It works on byte buffers alone, so sending and receiving are the caller's
 * job. Requests are filled in through Message; replies are walked with forEachMessage, and libmnl
 * callbacks then descend from device to peers to allowed IPs, handing results and errors back
 * through context structs. The family id from parseFamilyReply is needed for the device requests.
 * A dump builds up one snapshot over several buffers, and a large change is split over several
 * requests that must be sent in order.
 */
#include "wg/netlink.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "wg/crypto.hpp"

namespace veyra::wg::netlink {
namespace {

util::Error malformed(const std::string& what) { return util::Error("malformed netlink reply: " + what, EPROTO); }

// A request under construction in a buffer of a fixed maximum size.
class Message {
 public:
  // Neither header call checks for room, so maxSize must cover at least both headers, 16 + 4
  // bytes. nlh_ points into buffer_, which is why the buffer gets its full size here and is never
  // resized.
  Message(std::size_t maxSize, std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t cmd,
          std::uint8_t version)
      : buffer_(maxSize, 0) {
    nlh_ = mnl_nlmsg_put_header(buffer_.data());
    nlh_->nlmsg_type = type;
    nlh_->nlmsg_flags = flags;
    nlh_->nlmsg_seq = seq;
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(genlmsghdr)));
    genl->cmd = cmd;
    genl->version = version;
  }

  nlmsghdr* nlh() { return nlh_; }
  std::size_t capacity() const { return buffer_.size(); }

  // Returns false and leaves the message as it was when the attribute does not fit. An attribute
  // takes a 4-byte header plus its payload rounded up to 4 bytes, so a single byte costs 8 and a
  // key 36.
  bool put(std::uint16_t type, const void* data, std::size_t len) {
    return mnl_attr_put_check(nlh_, buffer_.size(), type, len, data);
  }
  bool putU8(std::uint16_t type, std::uint8_t v) { return put(type, &v, sizeof v); }
  bool putU16(std::uint16_t type, std::uint16_t v) { return put(type, &v, sizeof v); }
  bool putU32(std::uint16_t type, std::uint32_t v) { return put(type, &v, sizeof v); }
  bool putString(std::uint16_t type, const std::string& s) {
    return mnl_attr_put_strz_check(nlh_, buffer_.size(), type, s.c_str());
  }
  // Null when there is no room for the nest's own header. A nest that was started must be either
  // ended, which fills in its length, or cancelled, which cuts the message back to where the nest
  // began and drops all that was put inside.
  nlattr* nestStart(std::uint16_t type) { return mnl_attr_nest_start_check(nlh_, buffer_.size(), type); }
  void nestEnd(nlattr* nest) { mnl_attr_nest_end(nlh_, nest); }
  void nestCancel(nlattr* nest) { mnl_attr_nest_cancel(nlh_, nest); }

  // Copies only the part in use, as counted by nlmsg_len, not the zeroed rest of the buffer.
  Bytes bytes() const { return Bytes(buffer_.begin(), buffer_.begin() + nlh_->nlmsg_len); }

 private:
  Bytes buffer_;
  nlmsghdr* nlh_;
};

// Walks the messages of one receive buffer. `visit` returns an error to
// stop, true to stop successfully, false to go on.
template <class Visit>
util::Result<bool> forEachMessage(std::span<const std::uint8_t> buffer, Visit&& visit) {
  // Our own walk rather than mnl_nlmsg_ok/next: those compare the length
  // field as a signed int, so a corrupt length above 2^31 passes the check.
  std::size_t offset = 0;
  // The subtraction cannot wrap, because the loop is left as soon as offset passes the end.
  while (buffer.size() - offset >= sizeof(nlmsghdr)) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
    std::size_t len = nlh->nlmsg_len;
    // A length below the header size would stall the walk or misalign it, and one past the end
    // would read outside the buffer. Either ends the walk without an error, so callers notice only
    // that what they were waiting for did not come.
    if (len < sizeof(nlmsghdr) || len > buffer.size() - offset) break;
    auto done = visit(nlh);
    if (!done) return util::fail(done.error());
    if (*done) return true;
    offset += NLMSG_ALIGN(len);
    // The last message may lack its alignment padding: one of 21 bytes in a 21-byte buffer moves
    // offset to 24.
    if (offset > buffer.size()) break;
  }
  return false;
}

// NLMSG_ERROR: success for an acknowledgement, else the errno.
util::Status readErrorMessage(const nlmsghdr* nlh) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) return util::fail(malformed("short error message"));
  nlmsgerr err;
  std::memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
  if (err.error == 0) return util::ok();
  // The kernel sends errno values negated, so -19 becomes 19, ENODEV.
  int errnum = -err.error;
  return util::fail(util::systemError("netlink", errnum));
}

// The generic-netlink attributes of a message, after its genlmsghdr.
bool hasGenlHeader(const nlmsghdr* nlh) { return mnl_nlmsg_get_payload_len(nlh) >= sizeof(genlmsghdr); }

// Only an exact size match is accepted. The value is copied out because attribute payloads are
// aligned to 4 bytes, which is not enough to read a 64-bit counter in place.
template <class T>
std::optional<T> readScalar(const nlattr* attr) {
  if (mnl_attr_get_payload_len(attr) != sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, mnl_attr_get_payload(attr), sizeof v);
  return v;
}

std::optional<Key> readKey(const nlattr* attr) {
  if (mnl_attr_get_payload_len(attr) != WG_KEY_LEN) return std::nullopt;
  Key k;
  std::memcpy(k.data(), mnl_attr_get_payload(attr), k.size());
  return k;
}

std::optional<UdpEndpoint> readEndpoint(const nlattr* attr) {
  const std::size_t len = mnl_attr_get_payload_len(attr);
  if (len < sizeof(sa_family_t)) return std::nullopt;
  sockaddr_storage ss{};
  std::memcpy(&ss, mnl_attr_get_payload(attr), std::min(len, sizeof ss));
  // The copy above accepts short payloads, and the zeroed storage would then pass for an address
  // or port of zero. The length is therefore checked against the family that was found.
  if ((ss.ss_family == AF_INET && len < sizeof(sockaddr_in)) || (ss.ss_family == AF_INET6 && len < sizeof(sockaddr_in6)))
    return std::nullopt;
  UdpEndpoint ep;
  auto address = util::IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&ss), &ep.port);
  if (!address) return std::nullopt;
  ep.address = *address;
  return ep;
}

// Parsing state shared with libmnl's C callbacks.
struct ParseContext {
  std::optional<util::Error> error;
  // A callback can return only a status to libmnl, so the error itself travels in the context. The
  // first one is kept: when peerList has stored a precise message, the later fail("peers") in
  // deviceAttr does not replace it.
  int fail(const std::string& what) {
    if (!error) error = malformed(what);
    return MNL_CB_ERROR;
  }
};

struct AllowedIpContext : ParseContext {
  std::optional<std::uint16_t> family;
  std::vector<std::uint8_t> address;
  std::optional<std::uint8_t> cidr;
};

// Collects the fields in whatever order they come; allowedIpList checks them against each other
// once the entry is complete. Unknown attribute types are skipped, here and in the other
// callbacks.
int allowedIpAttr(const nlattr* attr, void* data) {
  auto& ctx = *static_cast<AllowedIpContext*>(data);
  switch (mnl_attr_get_type(attr)) {
    case WGALLOWEDIP_A_FAMILY: {
      auto v = readScalar<std::uint16_t>(attr);
      if (!v) return ctx.fail("allowed ip family");
      ctx.family = *v;
      break;
    }
    case WGALLOWEDIP_A_IPADDR: {
      const auto* p = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr));
      ctx.address.assign(p, p + mnl_attr_get_payload_len(attr));
      break;
    }
    case WGALLOWEDIP_A_CIDR_MASK: {
      auto v = readScalar<std::uint8_t>(attr);
      if (!v) return ctx.fail("allowed ip mask");
      ctx.cidr = *v;
      break;
    }
    default:
      break;
  }
  return MNL_CB_OK;
}

struct PeerContext : ParseContext {
  PeerSnapshot peer;
  // Needed because publicKey starts out zeroed and so cannot show by itself whether a key was
  // received.
  bool hasKey = false;
};

int allowedIpList(const nlattr* attr, void* data) {
  auto& peerCtx = *static_cast<PeerContext*>(data);
  // A fresh context per entry, so that a field missing here cannot be filled by the previous
  // entry's value.
  AllowedIpContext ctx;
  if (mnl_attr_parse_nested(attr, allowedIpAttr, &ctx) < 0) {
    peerCtx.error = ctx.error.value_or(malformed("allowed ip"));
    return MNL_CB_ERROR;
  }
  if (!ctx.family || !ctx.cidr) return peerCtx.fail("allowed ip without family or mask");
  int bits = 0;
  // The family must agree with the address length, and it also sets the upper limit for the mask:
  // 33 is refused for IPv4 but valid for IPv6.
  if (*ctx.family == AF_INET && ctx.address.size() == 4) bits = 32;
  else if (*ctx.family == AF_INET6 && ctx.address.size() == 16) bits = 128;
  else return peerCtx.fail("allowed ip address");
  if (*ctx.cidr > bits) return peerCtx.fail("allowed ip mask");
  peerCtx.peer.allowedIps.push_back(util::IpNet{util::IpAddr::fromBytes(ctx.address), util::IpNet::cidrMask(*ctx.cidr, bits)});
  return MNL_CB_OK;
}

int peerAttr(const nlattr* attr, void* data) {
  auto& ctx = *static_cast<PeerContext*>(data);
  auto& peer = ctx.peer;
  switch (mnl_attr_get_type(attr)) {
    case WGPEER_A_PUBLIC_KEY: {
      auto k = readKey(attr);
      if (!k) return ctx.fail("peer public key");
      peer.publicKey = *k;
      ctx.hasKey = true;
      break;
    }
    case WGPEER_A_PRESHARED_KEY: {
      auto k = readKey(attr);
      if (!k) return ctx.fail("peer preshared key");
      // An all-zero preshared key is left absent, which is how the snapshot says that none is set.
      if (!isZero(*k)) peer.presharedKey = *k;
      break;
    }
    case WGPEER_A_ENDPOINT: {
      auto ep = readEndpoint(attr);
      if (!ep) return ctx.fail("peer endpoint");
      peer.endpoint = *ep;
      break;
    }
    case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL: {
      auto v = readScalar<std::uint16_t>(attr);
      if (!v) return ctx.fail("peer keepalive");
      peer.persistentKeepaliveInterval = std::chrono::seconds(*v);
      break;
    }
    case WGPEER_A_LAST_HANDSHAKE_TIME: {
      // struct __kernel_timespec: two 64-bit fields.
      if (mnl_attr_get_payload_len(attr) != 16) return ctx.fail("peer handshake time");
      std::int64_t ts[2];
      std::memcpy(ts, mnl_attr_get_payload(attr), sizeof ts);
      // Zero in both fields leaves lastHandshake absent, meaning never, instead of reporting a
      // handshake in 1970.
      if (ts[0] != 0 || ts[1] != 0) {
        peer.lastHandshake = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts[0]) +
                                                                            std::chrono::nanoseconds(ts[1])));
      }
      break;
    }
    case WGPEER_A_RX_BYTES: {
      auto v = readScalar<std::uint64_t>(attr);
      if (!v) return ctx.fail("peer rx bytes");
      peer.rxBytes = *v;
      break;
    }
    case WGPEER_A_TX_BYTES: {
      auto v = readScalar<std::uint64_t>(attr);
      if (!v) return ctx.fail("peer tx bytes");
      peer.txBytes = *v;
      break;
    }
    case WGPEER_A_ALLOWEDIPS:
      if (mnl_attr_parse_nested(attr, allowedIpList, &ctx) < 0) return ctx.fail("allowed ips");
      break;
    case WGPEER_A_PROTOCOL_VERSION: {
      auto v = readScalar<std::uint32_t>(attr);
      if (!v) return ctx.fail("peer protocol version");
      peer.protocolVersion = static_cast<int>(*v);
      break;
    }
    default:
      break;
  }
  return MNL_CB_OK;
}

struct DeviceContext : ParseContext {
  // Not owned, and to be set before parsing. It points at the snapshot that outlives this context,
  // so peers add up over all messages of a dump.
  DeviceSnapshot* device;
};

int peerList(const nlattr* attr, void* data) {
  auto& ctx = *static_cast<DeviceContext*>(data);
  PeerContext peerCtx;
  if (mnl_attr_parse_nested(attr, peerAttr, &peerCtx) < 0) {
    ctx.error = peerCtx.error.value_or(malformed("peer"));
    return MNL_CB_ERROR;
  }
  if (!peerCtx.hasKey) return ctx.fail("peer without public key");
  auto& peers = ctx.device->peers;
  // A peer whose allowed IPs did not fit one message comes again right
  // after, with its key and the rest of the list only.
  if (!peers.empty() && peers.back().publicKey == peerCtx.peer.publicKey) {
    // Only the networks are taken from the repeat; endpoint, counters and the rest stay as first
    // received. A peer sent with 3 networks and then 2 more ends up with 5. This also works across
    // two feed() calls, since the peer list lives in the reader.
    auto& ips = peers.back().allowedIps;
    ips.insert(ips.end(), peerCtx.peer.allowedIps.begin(), peerCtx.peer.allowedIps.end());
  } else {
    peers.push_back(std::move(peerCtx.peer));
  }
  return MNL_CB_OK;
}

int deviceAttr(const nlattr* attr, void* data) {
  auto& ctx = *static_cast<DeviceContext*>(data);
  auto& device = *ctx.device;
  switch (mnl_attr_get_type(attr)) {
    case WGDEVICE_A_IFNAME:
      // mnl_attr_get_str returns a plain pointer into the message, so the terminating NUL must be
      // confirmed first or the copy could run past the attribute.
      if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0) return ctx.fail("interface name");
      device.name = mnl_attr_get_str(attr);
      break;
    case WGDEVICE_A_PRIVATE_KEY: {
      auto k = readKey(attr);
      if (!k) return ctx.fail("private key");
      device.privateKey = *k;
      break;
    }
    case WGDEVICE_A_PUBLIC_KEY: {
      auto k = readKey(attr);
      if (!k) return ctx.fail("public key");
      device.publicKey = *k;
      break;
    }
    case WGDEVICE_A_LISTEN_PORT: {
      auto v = readScalar<std::uint16_t>(attr);
      if (!v) return ctx.fail("listen port");
      device.listenPort = *v;
      break;
    }
    case WGDEVICE_A_FWMARK: {
      auto v = readScalar<std::uint32_t>(attr);
      if (!v) return ctx.fail("firewall mark");
      device.firewallMark = *v;
      break;
    }
    case WGDEVICE_A_PEERS:
      if (mnl_attr_parse_nested(attr, peerList, &ctx) < 0) return ctx.fail("peers");
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

// `data` is the optional id itself, not a ParseContext. An id of the wrong size is ignored, and
// parseFamilyReply then reports that there was none.
int familyAttr(const nlattr* attr, void* data) {
  auto* id = static_cast<std::optional<std::uint16_t>*>(data);
  if (mnl_attr_get_type(attr) == CTRL_ATTR_FAMILY_ID) {
    if (auto v = readScalar<std::uint16_t>(attr)) *id = *v;
  }
  return MNL_CB_OK;
}

// `ok` can only turn from true to false here, and once it is false nothing more is put.
void putEndpoint(Message& m, const UdpEndpoint& ep, bool& ok) {
  sockaddr_storage ss;
  if (auto len = ep.address.toSockaddr(ep.port, ss)) ok = ok && m.put(WGPEER_A_ENDPOINT, &ss, len);
}

// One allowed IP entry; false (and nothing added) when it does not fit.
bool putAllowedIp(Message& m, const util::IpNet& net) {
  nlattr* nest = m.nestStart(0);
  if (!nest) return false;
  bool ok = true;
  int prefix = net.prefixLength();
  // IPv4 is chosen only if the mask has 4 bytes as well. Otherwise all 16 address bytes go out as
  // IPv6, so that the prefix length and the address are measured against the same width.
  if (auto v4 = net.IP.to4(); v4 && net.Mask.size() == 4) {
    ok = m.putU16(WGALLOWEDIP_A_FAMILY, AF_INET) && m.put(WGALLOWEDIP_A_IPADDR, v4->data(), 4);
  } else {
    ok = m.putU16(WGALLOWEDIP_A_FAMILY, AF_INET6) && m.put(WGALLOWEDIP_A_IPADDR, net.IP.bytes.data(), 16);
  }
  ok = ok && m.putU8(WGALLOWEDIP_A_CIDR_MASK, static_cast<std::uint8_t>(prefix));
  // Cancelling leaves the message ending at the last complete entry, so the caller can close its
  // list and try the same network again in the next message.
  if (!ok) {
    m.nestCancel(nest);
    return false;
  }
  m.nestEnd(nest);
  return true;
}

}  // namespace

// The kernel assigns the WireGuard family its number at run time, so it is asked for by name
// through the controller, whose own id is fixed.
Bytes buildGetFamilyRequest(std::uint32_t seq) {
  Message m(kMaxRequestSize, GENL_ID_CTRL, NLM_F_REQUEST, seq, CTRL_CMD_GETFAMILY, 1);
  m.putString(CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  return m.bytes();
}

util::Result<std::uint16_t> parseFamilyReply(std::span<const std::uint8_t> reply) {
  std::optional<std::uint16_t> id;
  std::optional<util::Error> error;
  auto walked = forEachMessage(reply, [&](const nlmsghdr* nlh) -> util::Result<bool> {
    if (nlh->nlmsg_type == NLMSG_ERROR) {
      // A kernel without this family answers with an error message, and its errno is passed on. A
      // plain acknowledgement is skipped and the search goes on.
      if (auto st = readErrorMessage(nlh); !st) return util::fail(st.error());
      return false;
    }
    if (nlh->nlmsg_type != GENL_ID_CTRL || !hasGenlHeader(nlh)) return false;
    mnl_attr_parse(nlh, sizeof(genlmsghdr), familyAttr, &id);
    return id.has_value();
  });
  if (!walked) return util::fail(walked.error());
  if (!id) return util::fail(malformed("no family id"));
  return *id;
}

Bytes buildGetDeviceRequest(std::uint16_t family, std::uint32_t seq, const std::string& name) {
  // NLM_F_DUMP lets the kernel spread its answer over many messages closed by NLMSG_DONE, which is
  // what DeviceDumpReader::feed waits for.
  Message m(kMaxRequestSize, family, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, seq, WG_CMD_GET_DEVICE,
            WG_GENL_VERSION);
  m.putString(WGDEVICE_A_IFNAME, name);
  return m.bytes();
}

// To be called with one receive buffer after another until it returns true; false means the dump
// is not finished. After an error device_ may hold part of a dump.
util::Result<bool> DeviceDumpReader::feed(std::span<const std::uint8_t> buffer) {
  return forEachMessage(buffer, [&](const nlmsghdr* nlh) -> util::Result<bool> {
    switch (nlh->nlmsg_type) {
      case NLMSG_DONE: {
        // The dump's last message carries the error that ended it, if any.
        if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(int)) {
          int err;
          std::memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
          if (err < 0) return util::fail(util::systemError("netlink", -err));
        }
        return true;
      }
      case NLMSG_ERROR: {
        if (auto st = readErrorMessage(nlh); !st) return util::fail(st.error());
        // An error code of zero does not end the dump; only NLMSG_DONE does.
        return false;
      }
      default:
        if (nlh->nlmsg_type != family_) return false;
        if (!hasGenlHeader(nlh)) return util::fail(malformed("short message"));
        DeviceContext ctx;
        ctx.device = &device_;
        if (mnl_attr_parse(nlh, sizeof(genlmsghdr), deviceAttr, &ctx) < 0)
          return util::fail(ctx.error.value_or(malformed("device")));
        return false;
    }
  });
}

// Packs as much as fits into each message and resumes where it stopped, using the three cursors
// below. If a message holds two networks, a peer with five goes out in three parts: 0-1, 2-3 and
// 4. Sequence numbers count up from firstSeq, and each request asks for its own acknowledgement.
// On failure no requests are returned, not even those already built.
util::Result<std::vector<Bytes>> buildSetDeviceRequests(std::uint16_t family, std::uint32_t firstSeq,
                                                        const std::string& name, const DeviceConfig& change,
                                                        std::size_t maxSize) {
  std::vector<Bytes> out;
  std::uint32_t seq = firstSeq;
  std::size_t peerIndex = 0;   // next peer to send
  std::size_t ipIndex = 0;     // its next allowed IP
  bool peerBegun = false;      // its first part (flags, endpoint, ...) is sent
  const auto& peers = change.peers;
  const auto tooSmall = [] { return util::fail("netlink message too small"); };

  // `first` forces one message even without peers, so a change of only the key, port or mark is
  // still sent.
  for (bool first = true; first || peerIndex < peers.size(); first = false) {
    Message m(maxSize, family, NLM_F_REQUEST | NLM_F_ACK, seq++, WG_CMD_SET_DEVICE, WG_GENL_VERSION);
    bool ok = m.putString(WGDEVICE_A_IFNAME, name);
    if (first) {
      if (change.privateKey) ok = ok && m.put(WGDEVICE_A_PRIVATE_KEY, change.privateKey->data(), WG_KEY_LEN);
      if (change.listenPort) ok = ok && m.putU16(WGDEVICE_A_LISTEN_PORT, *change.listenPort);
      if (change.firewallMark) ok = ok && m.putU32(WGDEVICE_A_FWMARK, *change.firewallMark);
      // Only the first message may clear the peer list, or later parts
      // would wipe what the earlier ones added.
      ok = ok && m.putU32(WGDEVICE_A_FLAGS, change.replacePeers ? WGDEVICE_F_REPLACE_PEERS : 0);
    }
    if (!ok) return tooSmall();

    // The first message counts as progress by its device settings alone, even if no peer fits
    // beside them. A later message that adds nothing must fail below, or the loop would never end.
    bool progress = first;
    if (peerIndex < peers.size()) {
      nlattr* peerList = m.nestStart(WGDEVICE_A_PEERS);
      bool anyPeer = false;
      while (peerList && peerIndex < peers.size()) {
        const auto& p = peers[peerIndex];
        nlattr* entry = m.nestStart(0);
        if (!entry) break;
        // Repeated in every part, since the key is how the kernel finds the peer.
        bool fits = m.put(WGPEER_A_PUBLIC_KEY, p.publicKey.data(), WG_KEY_LEN);
        if (!peerBegun) {
          std::uint32_t flags = 0;
          if (p.remove) flags |= WGPEER_F_REMOVE_ME;
          // Sent with the first part only; in a later part it would delete the networks that the
          // earlier parts added.
          if (p.replaceAllowedIps) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
          if (p.updateOnly) flags |= WGPEER_F_UPDATE_ONLY;
          fits = fits && m.putU32(WGPEER_A_FLAGS, flags);
          if (p.presharedKey) fits = fits && m.put(WGPEER_A_PRESHARED_KEY, p.presharedKey->data(), WG_KEY_LEN);
          if (p.endpoint) putEndpoint(m, *p.endpoint, fits);
          // The attribute has 16 bits, so the interval must lie between 0 and 65535 seconds.
          if (p.persistentKeepaliveInterval)
            fits = fits && m.putU16(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                                    static_cast<std::uint16_t>(p.persistentKeepaliveInterval->count()));
        } else if (p.updateOnly) {
          // A continuation must not create a peer the first part was told
          // to leave absent.
          fits = fits && m.putU32(WGPEER_A_FLAGS, WGPEER_F_UPDATE_ONLY);
        }
        // The cursors have not moved yet, so dropping the half-written entry makes the next
        // message start this part again from its key.
        if (!fits) {
          m.nestCancel(entry);
          break;
        }
        // Remembered before peerBegun changes. A first part is worth sending even if no network
        // fits after it, because it carries the flags and settings; the networks then follow in
        // the next message.
        bool headerIsNew = !peerBegun;
        std::size_t ipsBefore = ipIndex;
        // A peer being removed gets no networks, so it is finished after one part.
        const std::size_t ipCount = p.remove ? 0 : p.allowedIps.size();
        if (ipIndex < ipCount) {
          nlattr* ips = m.nestStart(WGPEER_A_ALLOWEDIPS);
          if (ips) {
            while (ipIndex < ipCount && putAllowedIp(m, p.allowedIps[ipIndex])) ++ipIndex;
            if (ipIndex == ipsBefore) m.nestCancel(ips);
            else m.nestEnd(ips);
          }
        }
        if (!headerIsNew && ipIndex == ipsBefore) {
          // Only the key would go out again: nothing gained.
          m.nestCancel(entry);
          break;
        }
        m.nestEnd(entry);
        anyPeer = true;
        progress = true;
        peerBegun = true;
        // Leaves peerIndex on this peer with peerBegun set, so the next message opens with a
        // continuation.
        if (ipIndex < ipCount) break;  // message full; the rest follows
        ++peerIndex;
        ipIndex = 0;
        peerBegun = false;
      }
      if (peerList) {
        if (anyPeer) m.nestEnd(peerList);
        else m.nestCancel(peerList);
      }
    }
    if (!progress) return tooSmall();
    out.push_back(m.bytes());
  }
  return out;
}

// The first NLMSG_ERROR message decides: code zero is the acknowledgement, anything else fails
// with the kernel's errno. Other message types are skipped, and a buffer without any
// acknowledgement is itself an error.
util::Status parseAck(std::span<const std::uint8_t> reply) {
  bool acked = false;
  auto walked = forEachMessage(reply, [&](const nlmsghdr* nlh) -> util::Result<bool> {
    if (nlh->nlmsg_type != NLMSG_ERROR) return false;
    if (auto st = readErrorMessage(nlh); !st) return util::fail(st.error());
    acked = true;
    return true;
  });
  if (!walked) return util::fail(walked.error());
  if (!acked) return util::fail(malformed("no acknowledgement"));
  return util::ok();
}

}  // namespace veyra::wg::netlink
