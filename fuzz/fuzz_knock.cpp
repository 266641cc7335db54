// Knock datagrams as the knock server opens them, under the key of the
// default knock security code and cut to the length the server reads. An
// input whose first byte is odd is the plain text instead: it is sealed
// first, so the decoder behind the decryption sees arbitrary bytes too
// (mutated cipher text rarely survives the padding check).
#include <cstdint>

#include "build_settings.hpp"
#include "codec/crypto.hpp"
#include "firewall/knock_packet.hpp"
#include "fuzz_support.hpp"

using namespace veyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string key = firewall::knockKey(build::kDefaultKnockSecurityCode);
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  std::string datagram;
  if (data[0] & 1) {
    auto sealed = codec::Sm4EcbEncode(key, rest);
    fuzz::require(sealed.has_value(), "sealing under a 16-byte key works");
    datagram = std::move(*sealed);
  } else {
    datagram = rest;
  }
  std::string_view read = std::string_view(datagram).substr(0, firewall::kMaxKnockDatagram);
  auto opened = firewall::openKnock(key, read);
  if (opened) {
    auto resealed = firewall::sealKnock(key, *opened);
    fuzz::require(resealed.has_value(), "an opened knock seals again");
    auto again = firewall::openKnock(key, *resealed);
    fuzz::require(again.has_value() && *again == *opened, "open(seal(knock)) == knock");
  }
  return 0;
}
