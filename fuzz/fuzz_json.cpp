// JSON text read into records, as the daemon reads bodies, stored list
// columns and configuration-log rows: through codec::fromJsonText into a
// few records with nested records, lists, integers and byte strings. A
// record that reads must write JSON that reads back to the same JSON.
#include <cstdint>
#include <string>

#include "cluster/status.hpp"
#include "codec/json.hpp"
#include "codec/records.hpp"
#include "fuzz_support.hpp"
#include "ops/users.hpp"

using namespace veyra;

namespace {

template <class T>
void readAs(std::string_view text) {
  fuzz::requireStableRoundTrip<T>(text, codec::fromJsonText<T>, codec::toJsonText<T>);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);
  readAs<ops::UserUpdateInfoInput>(text);
  readAs<cluster::ServerStatus>(text);
  readAs<codec::AllServerInfo>(text);
  readAs<codec::NodeInstallInput>(text);
  return 0;
}
