/*
 * Stores an ErrorKind as the integer code of a util::Error and reads it back, so a failure passed
 * up through util::Result still yields a Guacamole status.
 */
#include "guac/errors.hpp"

namespace veyra::guac {

util::Error guacError(ErrorKind kind, std::initializer_list<std::string_view> texts) {
  std::string message;
  for (auto text : texts) {
    if (!message.empty()) message += ", ";
    message += text;
  }
  return util::Error(std::move(message), static_cast<int>(kind));
}

ErrorKind kindOf(const util::Error& error) {
  // A missing code becomes 0, below Protocol (1), and so takes the fallback.
  auto code = error.code().value_or(0);
  if (code >= static_cast<int>(ErrorKind::Protocol) && code <= static_cast<int>(ErrorKind::Overrun)) {
    return static_cast<ErrorKind>(code);
  }
  return ErrorKind::Protocol;
}

Status statusOf(const util::Error& error) {
  return Status(kindOf(error) == ErrorKind::UpstreamTimeout ? Status::kUpstreamTimeout : Status::kServerError);
}

}  // namespace veyra::guac
