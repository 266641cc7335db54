#include "firewall/knock_packet.hpp"

#include <openssl/rand.h>

#include "codec/crypto.hpp"
#include "codec/msgpack.hpp"

namespace veyra::firewall {

std::string getDerivedKey(std::string_view code) { return codec::sha256(code); }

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
  if (size > 0 && RAND_bytes(nonce.data(), static_cast<int>(size)) != 1) {
    return util::fail("no random bytes for the nonce");
  }
  return nonce;
}

}  // namespace veyra::firewall
