// Request binding: fills a request record from the query string and the
// body (a URL-encoded form or a JSON object; the body wins over the query).
// A parameter fills a field when its name equals the field's JSON name, or
// else when the name reduced to its ASCII letters and digits equals the
// field's own name without regard to case ("ip" fills `IP`, "ids[]" fills
// `Ids`). Texts are converted to the field's type. A field flagged
// codec::kRequired with no value (absent, null or empty text) fails the
// binding with "The {field} field is required" (the JSON name), code 51.
#pragma once

#include <string>
#include <string_view>

#include "codec/fields.hpp"
#include "web/detail/bind_impl.hpp"
#include "web/http.hpp"
#include "util/error.hpp"

namespace veyra::web {

// Envelope status of a request that fails binding.
inline constexpr int kValidationFailed = 51;

// The request's parameters as one JSON object: query and form values as
// texts (a repeated name as an array), JSON body members as sent. Fails
// with code 51 on a body that is not a JSON object, a form or empty.
util::Result<nlohmann::ordered_json> requestParams(const Request& request);

template <codec::Record T>
util::Status bind(const Request& request, T& record) {
  auto params = requestParams(request);
  if (!params) return util::fail(params.error());
  return detail::bindRecord(*params, record);
}

}  // namespace veyra::web
