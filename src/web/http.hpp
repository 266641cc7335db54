// The HTTP exchange as the router, middleware and handlers see it: plain
// values, free of the socket layer, so route behaviour can be exercised
// without a listener.
#pragma once

#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/ordered_json.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace veyra::web {

// Header names compare without regard to letter case.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::map<std::string, std::string, HeaderNameLess>;

struct Request {
  std::string method;  // upper case, as sent ("GET", "POST")
  std::string target;  // path and query as sent ("/user/del?id=1")
  Headers headers;
  std::string body;
  std::string remoteIp;  // of the TCP connection; forwarding headers are ignored

  std::string_view path() const;   // target before "?"
  std::string_view query() const;  // target after "?", "" when none
  // The header's value, "" when absent.
  std::string header(std::string_view name) const;
};

struct Session;

// A connection handed to a handler that takes it over (a WebSocket): the
// socket, with the request already read from it, and a token that keeps
// the connection's place in the server's connection budget until dropped.
struct ConnectionHandoff {
  util::UniqueFd socket;
  std::shared_ptr<void> slot;
};

struct Reply {
  int status = 0;  // 0 = not set by anyone (answered as 200)
  Headers headers;
  // Bytes a handler or middleware wrote itself (a page, a file, "Forbidden").
  // When non-empty they are the whole reply: no envelope is added.
  std::string body;
  // The handler's result; null when it gave none.
  nlohmann::ordered_json data;
  // The handler's result already written as JSON text (large listings,
  // which skip the tree); when set it stands in for `data`.
  std::optional<std::string> dataText;
  std::optional<util::Error> error;  // the handler's failure
  // Set by a handler that takes the connection over: the server then
  // writes no reply and calls this on its I/O thread with the socket. It
  // must not block.
  std::function<void(ConnectionHandoff)> upgrade;
};

// One request in flight through a middleware chain.
struct Exchange {
  Exchange(const Request& req, Reply& rep) : request(req), reply(rep) {}
  const Request& request;
  Reply& reply;
  util::Context ctx = util::Context::background();
  // Proxy server only: this caller's memory session.
  std::shared_ptr<Session> session;
  // Set by the router before the chain runs: whether the route changes
  // state (router.hpp, Effect). Cors refuses such requests from other sites.
  bool changesState = false;

  // The caller's tunnel address as stored in `tunnel_address` columns.
  std::string tunnelAddress() const { return request.remoteIp + "/32"; }
};

// The standard reason phrase of an HTTP status ("Forbidden"), "" when unknown.
std::string_view reasonPhrase(int status);

// Percent-decodes `text`; with `plusIsSpace` "+" means a space (forms and
// query strings). Malformed escapes are kept as they stand.
std::string percentDecode(std::string_view text, bool plusIsSpace);

// Name/value pairs of "a=1&b=2", decoded, in order.
std::vector<std::pair<std::string, std::string>> parseUrlEncoded(std::string_view text);

}  // namespace veyra::web
