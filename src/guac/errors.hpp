// Failures of the guacd client. Each is a util::Error whose code is the
// kind; the kind decides the Guacamole status the failure maps to.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "guac/status.hpp"
#include "util/error.hpp"

namespace veyra::guac {

enum class ErrorKind : int {
  Protocol = 1,         // malformed data or an unexpected instruction (SERVER_ERROR)
  Closed = 2,           // the connection to guacd ended (SERVER_ERROR)
  UpstreamTimeout = 3,  // guacd stayed silent past the deadline (UPSTREAM_TIMEOUT)
  Overrun = 4,          // one instruction does not fit the read window (SERVER_ERROR)
};

// The texts joined by ", ", carrying `kind`.
util::Error guacError(ErrorKind kind, std::initializer_list<std::string_view> texts);

// The kind of a guac error; Protocol for any other error.
ErrorKind kindOf(const util::Error& error);

// The status a failure maps to (SERVER_ERROR or UPSTREAM_TIMEOUT).
Status statusOf(const util::Error& error);

}  // namespace veyra::guac
