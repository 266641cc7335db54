/*
 * Unwraps a reply from the outside in: HTTP status, JSON syntax, envelope shape, then the
 * envelope's own status. Each test relies on the one before it, and the first to fail decides the
 * error.
 */
#include "envelope.hpp"

#include <algorithm>
#include <cstdint>

namespace veyra::client {
namespace {

// Enough of a plain-text or HTML error body to recognise it.
constexpr std::size_t kShownBodyBytes = 200;

std::string shortBody(const std::string& body) {
  // Without a newline find gives npos, so the byte limit applies. "Forbidden\nmore" shows as
  // "Forbidden…".
  std::string shown = body.substr(0, std::min(body.find('\n'), kShownBodyBytes));
  if (shown.size() < body.size()) shown += "…";
  return shown;
}

}  // namespace

util::Result<codec::Json> envelopeData(const HttpResponse& response) {
  if (response.status != 200) {
    std::string text = "HTTP " + std::to_string(response.status);
    if (!response.reason.empty()) text += " " + response.reason;
    if (!response.body.empty()) text += ": " + shortBody(response.body);
    return util::fail(std::move(text), response.status);
  }
  auto parsed = codec::parseJson(response.body);
  if (!parsed) return util::fail("reply is not JSON: " + shortBody(response.body));
  const codec::Json& reply = *parsed;
  auto status = reply.find("status");
  // A status of "0" or 0.0 is refused, since neither is a JSON integer.
  if (!reply.is_object() || status == reply.end() || !status->is_number_integer()) {
    return util::fail("reply is not an envelope: " + shortBody(response.body));
  }
  if (auto code = status->get<std::int64_t>(); code != 0) {
    auto message = reply.find("message");
    std::string text = message != reply.end() && message->is_string() ? message->get<std::string>() : "";
    return util::fail("status " + std::to_string(code) + ": " + text, static_cast<int>(code));
  }
  auto data = reply.find("data");
  // A success without "data" gives null, not an error; callers that need a list must check for it.
  return data == reply.end() ? codec::Json(nullptr) : *data;
}

}  // namespace veyra::client
