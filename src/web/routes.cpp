/*
 * Sets up the middleware chains of the route groups and turns one request into one reply. serve
 * tries the router first; when no route matches, unroutedReply answers from the packed files or
 * with a 404. Routed replies then go through compression, while packed files bring their own gzip
 * form.
 */
#include <exception>
#include <string_view>

#include "util/text.hpp"
#include "web/compression.hpp"
#include "web/servers.hpp"

namespace veyra::web {

namespace {

// The server's own origins are the tunnel address with the user and proxy ports; the configured
// ones are appended.
std::shared_ptr<const OriginPolicy> originPolicy(const WebOptions& options) {
  const auto& a = options.addresses;
  auto trusted = OriginPolicy::ownOrigins(a.tunnelAddress, {a.userPort, a.proxyPort});
  trusted.insert(trusted.end(), options.trustedOrigins.begin(), options.trustedOrigins.end());
  return std::make_shared<const OriginPolicy>(std::move(trusted));
}

// Whether an If-None-Match value names `etag` (weak comparison: a "W/"
// prefix on either side does not matter) or is "*".
bool matchesEtag(std::string_view ifNoneMatch, std::string_view etag) {
  auto opaque = [](std::string_view tag) {
    tag = util::trim(tag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  std::string_view wanted = opaque(etag);
  // Takes one list element per round. For W/"a", "b" against "b", the first round compares "a" and
  // fails, the second trims the space and matches. Empty elements never match.
  while (!ifNoneMatch.empty()) {
    auto comma = ifNoneMatch.find(',');
    std::string_view tag = opaque(ifNoneMatch.substr(0, comma));
    ifNoneMatch = comma == std::string_view::npos ? std::string_view() : ifNoneMatch.substr(comma + 1);
    if (tag == "*" || (!tag.empty() && tag == wanted)) return true;
  }
  return false;
}

}  // namespace

ServerRoutes::ServerRoutes(const WebOptions& options)
    : sessions(std::make_shared<SessionStore>(options.sessionClock)),
      origins(originPolicy(options)),
      Login(login.group({handlerResponse()})),
      User(user.group({cors(origins), handlerResponse()})),
      Admin(user.group({cors(origins), handlerResponse(), checkAdmin(*options.admins)})),
      Proxy(proxy.group({web::sessions(sessions)})) {}

Reply unroutedReply(PackedTree files, const Request& request) {
  Reply reply;
  const PackedFile* file = nullptr;
  if (request.method == "GET") file = findPacked(files, request.path());
  if (file) {
    reply.status = 200;
    reply.headers["Content-Type"] = std::string(file->contentType);
    // The paths carry no version, so a browser may keep a file but must ask
    // before using it; the answer is a bodiless 304 while it is current.
    reply.headers["Cache-Control"] = "no-cache";
    if (!file->etag.empty()) reply.headers["ETag"] = std::string(file->etag);
    // Set for the plain bytes and the 304 as well, because a cache must know that the choice of
    // form depends on Accept-Encoding.
    if (!file->gzip.empty()) addVaryAcceptEncoding(reply);
    if (!file->etag.empty() && matchesEtag(request.header("If-None-Match"), file->etag)) {
      reply.status = 304;
      return reply;
    }
    if (!file->gzip.empty() && acceptsGzip(request.header("Accept-Encoding"))) {
      reply.headers["Content-Encoding"] = "gzip";
      reply.body = std::string(file->gzip);
    } else {
      reply.body = std::string(file->bytes);
    }
    return reply;
  }
  reply.status = 404;
  reply.headers["Content-Type"] = "text/plain; charset=utf-8";
  reply.body = "404 page not found";
  return reply;
}

Reply serve(const Router& router, PackedTree files, const Request& request, GzipMemo* memo) {
  Reply reply;
  try {
    Exchange x{request, reply};
    // dispatch leaves the reply untouched when it returns false, so nothing is lost by returning
    // another one.
    if (!router.dispatch(x)) return unroutedReply(files, request);
    if (memo != nullptr) {
      compressReply(request, reply, *memo);
    } else {
      compressReply(request, reply);
    }
  } catch (const std::exception& e) {
    requestLog(std::string("请求处理异常: ") + e.what());
    // Starts afresh, so that headers or data set before the exception do not leak into the 500.
    reply = Reply{};
    reply.status = 500;
    reply.headers["Content-Type"] = "text/plain; charset=utf-8";
    reply.body = std::string(reasonPhrase(500));
  }
  return reply;
}

}  // namespace veyra::web
