/*
 * Builds, sends and opens knock datagrams: a message packed as msgpack, then encrypted with SM4
 * under a key derived from a code. buildKnock fills in the message, seals it and checks its size;
 * sendKnock sends such a datagram. openKnock undoes the two steps in reverse order and reports
 * which one failed. It needs the key that knockKey gives for the code used in sealing.
 */
#include "firewall/knock_packet.hpp"

#include <netdb.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "codec/crypto.hpp"
#include "codec/msgpack.hpp"

namespace veyra::firewall {

std::string getDerivedKey(std::string_view code) { return codec::sha256(code); }

// SM4 takes a 128-bit key, so only the first 16 bytes of the derived text are used.
std::string knockKey(std::string_view code) { return getDerivedKey(code).substr(0, 16); }

util::Result<std::string> sealKnock(std::string_view key, const knockMsg& msg) {
  return codec::Sm4EcbEncode(key, codec::toMsgpack(msg));
}

std::expected<knockMsg, KnockOpenError> openKnock(std::string_view key, std::string_view datagram) {
  auto plain = codec::Sm4EcbDecode(key, datagram);
  if (!plain) return std::unexpected(KnockOpenError{KnockOpenError::Stage::Decrypt, plain.error()});
  knockMsg msg;
  if (auto st = codec::fromMsgpack(*plain, msg); !st) {
    return std::unexpected(KnockOpenError{KnockOpenError::Stage::Decode, st.error()});
  }
  return msg;
}

util::Result<codec::Bytes> randomNonce(std::size_t size) {
  codec::Bytes nonce(size);
  // Size 0 skips the call and yields an empty nonce. RAND_bytes reports success only with 1, so
  // any other value is an error.
  if (size > 0 && RAND_bytes(nonce.data(), static_cast<int>(size)) != 1) {
    return util::fail("no random bytes for the nonce");
  }
  return nonce;
}

util::Result<std::string> buildKnock(std::string_view code, std::string_view proto, std::int64_t port,
                                     const std::optional<codec::Bytes>& nonce) {
  knockMsg msg;
  msg.Scode = std::string(code);
  msg.Proto = std::string(proto);
  msg.Port = port;
  // A nonce passed in is used as it is, even an empty one; only a missing one is replaced by fresh
  // random bytes.
  if (nonce) {
    msg.Nonce = *nonce;
  } else {
    auto fresh = randomNonce();
    if (!fresh) return util::fail(fresh.error());
    msg.Nonce = std::move(*fresh);
  }
  auto datagram = sealKnock(knockKey(code), msg);
  if (!datagram) return datagram;
  // Measured after sealing, because the limit applies to the bytes sent, not to the message's
  // fields.
  if (datagram->size() > kMaxKnockDatagram) {
    return util::fail("knock of " + std::to_string(datagram->size()) + " bytes is longer than the server reads (" +
                      std::to_string(kMaxKnockDatagram) + "); use a shorter nonce");
  }
  return datagram;
}

util::Status sendKnock(const std::string& server, std::uint16_t port, std::string_view datagram) {
  addrinfo hints{};
  // The address family stays open, so both IPv4 and IPv6 addresses can be returned.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(server.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return util::fail("resolve " + server + ": " + ::gai_strerror(rc));
  }
  // Stands only if the address list is empty; otherwise each attempt overwrites it, and the last
  // failure is what the caller sees.
  util::Status result = util::fail("resolve " + server + ": no address");
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      result = util::fail(util::systemError("socket", errno));
      continue;
    }
    ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0, ai->ai_addr, ai->ai_addrlen);
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    // The first address that takes the full datagram ends the loop. Success means the system
    // accepted it for sending, as UDP confirms no delivery.
    if (n == static_cast<ssize_t>(datagram.size())) {
      result = util::ok();
      break;
    }
    result = util::fail(util::systemError("send to " + server, err));
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace veyra::firewall
