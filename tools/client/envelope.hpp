// The server's JSON reply envelope {"status", "message", "data"} as a
// client sees it: the data of a successful reply, or an error that says
// why there is none.
#pragma once

#include "codec/json.hpp"
#include "http_client.hpp"
#include "util/error.hpp"

namespace veyra::client {

// The "data" of a reply whose HTTP status is 200 and whose envelope status
// is 0. Otherwise fails with:
// - "HTTP N REASON: BODY" (body cut to a line) when the HTTP status is not
//   200, as for the plain "Forbidden" of administrator routes;
// - "status N: MESSAGE", with code N, when the envelope reports an error;
// - "reply is not JSON" or "reply is not an envelope" for anything else.
util::Result<codec::Json> envelopeData(const HttpResponse& response);

}  // namespace veyra::client
