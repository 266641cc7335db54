// The configuration protocol of the user-space device: the lines of a set
// operation as the device's socket server parses them, and a get reply as
// the daemon's configuration client reads it. The same bytes go to both.
// What parses must format to text that parses to the same formatted text.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "wg/uapi.hpp"

using namespace veyra;

namespace {

// formatSetRequest() wraps the lines in "set=1\n" ... "\n"; the parser
// takes what lies between.
std::string_view setLines(std::string_view request) {
  request.remove_prefix(std::string_view("set=1\n").size());
  request.remove_suffix(1);
  return request;
}

void setRequest(std::string_view lines) {
  auto parsed = wg::parseSetRequest(lines);
  if (!parsed) return;
  std::string once = wg::formatSetRequest(*parsed);
  auto again = wg::parseSetRequest(setLines(once));
  fuzz::require(again.has_value(), "a formatted set request parses");
  std::string twice = wg::formatSetRequest(*again);
  auto third = wg::parseSetRequest(setLines(twice));
  fuzz::require(third.has_value() && wg::formatSetRequest(*third) == twice, "set request text is stable");
}

void getReply(std::string_view reply) {
  auto parsed = wg::parseGetReply(reply);
  if (!parsed) return;
  std::string once = wg::formatGetReply(*parsed);
  auto again = wg::parseGetReply(once);
  fuzz::require(again.has_value(), "a formatted get reply parses");
  std::string twice = wg::formatGetReply(*again);
  auto third = wg::parseGetReply(twice);
  fuzz::require(third.has_value() && wg::formatGetReply(*third) == twice, "get reply text is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);
  setRequest(input);
  getReply(input);
  return 0;
}
