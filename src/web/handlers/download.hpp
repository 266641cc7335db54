// Answering a request with the bytes of a file made on the spot (key
// files): the length, a modification time, and byte ranges.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace veyra::web::handlers {

// "Mon, 02 Jan 2006 15:04:05 GMT" (always English, always UTC).
std::string httpDate(std::chrono::system_clock::time_point t);

// Puts `bytes` into the reply with "Last-Modified" = `modified`,
// "Accept-Ranges: bytes" and, when the request asks for one satisfiable
// range ("bytes=a-b", "bytes=a-", "bytes=-n"), status 206 with that slice
// and "Content-Range". A range outside the file gets 416 with
// "Content-Range: bytes */<length>"; several ranges or a malformed header
// get the whole file. The HTTP layer adds the length. Headers the caller
// set (Content-Type, Content-Disposition) stay. Conditional requests are
// answered in full: the content is made per request, so a cached copy is
// never known to be current. `bytes` must not be empty.
void replyFileContent(Exchange& x, std::string bytes, std::chrono::system_clock::time_point modified);

}  // namespace veyra::web::handlers
