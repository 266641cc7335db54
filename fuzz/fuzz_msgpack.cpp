// The MessagePack decoder reading what other servers send: RPC payloads
// (a replicated operation's argument record, a text, an integer, the sealed
// transfer wrapper, the configuration-log download) and the heartbeat
// status. The same bytes go into each type. Whatever decodes must encode
// to bytes that decode to the same record again.
#include <cstdint>
#include <string>
#include <vector>

#include "cluster/rpc.hpp"
#include "cluster/status.hpp"
#include "codec/msgpack.hpp"
#include "codec/records.hpp"
#include "firewall/knock_packet.hpp"
#include "fuzz_support.hpp"
#include "ops/users.hpp"

using namespace veyra;

namespace {

template <class T>
void decodeAs(std::string_view bytes) {
  fuzz::requireStableRoundTrip<T>(bytes, codec::fromMsgpackValue<T>, codec::toMsgpackValue<T>);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::asText(data, size);
  decodeAs<ops::UserUpdateInfoInput>(bytes);
  decodeAs<std::string>(bytes);
  decodeAs<std::int64_t>(bytes);
  decodeAs<cluster::TransferData>(bytes);
  decodeAs<std::vector<cluster::ConfigLog>>(bytes);
  decodeAs<cluster::ServerStatus>(bytes);
  decodeAs<codec::NodeInstallInput>(bytes);
  decodeAs<firewall::knockMsg>(bytes);
  return 0;
}
