// A small blocking HTTP/1.1 client for the tools: one request per
// connection ("Connection: close"), replies framed by Content-Length or by
// the end of the connection, one deadline for the whole exchange. Enough
// for the JSON routes of a server; not a general-purpose client (no
// chunked replies, no redirects, no TLS).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace veyra::client {

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string host;    // address or name
  std::uint16_t port = 80;
  std::string target;  // path and query, "/c/login"
  std::string body;    // sent as application/json when not empty
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any letter case), "" when absent.
  std::string header(std::string_view name) const;
};

// The largest reply read. Replies of the JSON routes are a few kilobytes
// (a cluster status list with host metrics stays well under one megabyte);
// the limit only stops a misbehaving peer from filling memory.
inline constexpr std::size_t kMaxResponseBytes = 8u << 20;

// The bytes sent for `request`.
std::string formatRequest(const HttpRequest& request);

// Parses one complete reply as read up to the end of the connection. Fails
// on a malformed status line or header, a Content-Length that is not a
// number or disagrees with another, a body shorter than its Content-Length,
// and chunked transfer coding. Bytes after the declared length are ignored.
util::Result<HttpResponse> parseResponse(std::string_view raw);

// Connects, sends `request` and reads the reply until the server closes
// the connection, all within `timeout`. Fails with the resolver's or the
// socket's error, "timed out after N ms", a reply over kMaxResponseBytes or
// a parse error. Blocking; safe to call from several threads.
util::Result<HttpResponse> exchange(const HttpRequest& request, std::chrono::milliseconds timeout);

}  // namespace veyra::client
