// Heartbeat datagrams as the listener opens them: the sealed status under
// the built-in data key, cut to the length the listener reads. An input
// whose first byte is odd is the plain text instead and is sealed first,
// so the status decoder behind the decryption sees arbitrary bytes too.
#include <cstdint>

#include "cluster/heartbeat.hpp"
#include "cluster/status.hpp"
#include "codec/crypto.hpp"
#include "codec/seal.hpp"
#include "fuzz_support.hpp"

using namespace veyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  std::string datagram;
  if (data[0] & 1) {
    auto sealed = codec::Sm4EcbEncode(codec::dataKey(), rest);
    fuzz::require(sealed.has_value(), "sealing under the data key works");
    datagram = std::move(*sealed);
  } else {
    datagram = rest;
  }
  cluster::ServerStatus status;
  if (!codec::DecodeData(std::string_view(datagram).substr(0, cluster::kHeartbeatDatagramMax), status)) return 0;
  auto resealed = codec::EncodeData(status);
  fuzz::require(resealed.has_value(), "an opened status seals again");
  cluster::ServerStatus again;
  fuzz::require(codec::DecodeData(*resealed, again).has_value(), "a sealed status opens");
  fuzz::require(codec::toMsgpack(again) == codec::toMsgpack(status), "open(seal(status)) == status");
  return 0;
}
