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
  T record{};
  if (!codec::fromJsonText(text, record)) return;
  std::string once = codec::toJsonText(record);
  T again{};
  fuzz::require(codec::fromJsonText(once, again).has_value(), "written JSON reads");
  fuzz::require(codec::toJsonText(again) == once, "JSON text is stable under re-reading");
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
