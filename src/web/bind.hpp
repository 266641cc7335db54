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
#include "codec/json.hpp"
#include "web/detail/bind_impl.hpp"
#include "web/http.hpp"
#include "util/error.hpp"

namespace veyra::web {

// Envelope status of a request that fails binding.
inline constexpr int kValidationFailed = 51;

// Distinct parameter names in one query string or form body. Parameters
// land in an ordered object that finds names by linear search, so this
// bounds the binding's cost per parameter, as the JSON key limit does for
// bodies; a repeated name (a list) counts once.
inline constexpr std::size_t kMaxParamNames = codec::kMaxJsonObjectKeys;

// The request's parameters as one JSON object: query and form values as
// texts (a repeated name as an array), JSON body members as sent. Fails
// with code 51, before any handler sees the request, on:
//   a body that is not a JSON object, a form or empty;
//   a JSON body beyond codec::parseJson's limits ("The request body is not
//     valid JSON (json: nesting too deep)" and the like);
//   a query or form name or value that is not UTF-8 ("The nickname field is
//     not valid UTF-8 text", "A parameter name is not valid UTF-8 text");
//   more distinct query or form names than kMaxParamNames ("Too many
//     request parameters").
// Never throws; safe to call from any thread.
util::Result<nlohmann::ordered_json> requestParams(const Request& request);

template <codec::Record T>
util::Status bind(const Request& request, T& record) {
  auto params = requestParams(request);
  if (!params) return util::fail(params.error());
  return detail::bindRecord(*params, record);
}

}  // namespace veyra::web
