#include <exception>

#include "web/servers.hpp"

namespace veyra::web {

namespace {

std::shared_ptr<const OriginPolicy> originPolicy(const WebOptions& options) {
  const auto& a = options.addresses;
  auto trusted = OriginPolicy::ownOrigins(a.tunnelAddress, {a.userPort, a.proxyPort});
  trusted.insert(trusted.end(), options.trustedOrigins.begin(), options.trustedOrigins.end());
  return std::make_shared<const OriginPolicy>(std::move(trusted));
}

}  // namespace

ServerRoutes::ServerRoutes(const WebOptions& options)
    : sessions(std::make_shared<SessionStore>(options.sessionClock)),
      Login(login.group({handlerResponse()})),
      User(user.group({cors(originPolicy(options)), handlerResponse()})),
      Admin(user.group({cors(originPolicy(options)), handlerResponse(), checkAdmin(*options.admins)})),
      Proxy(proxy.group({web::sessions(sessions)})) {}

Reply unroutedReply(PackedTree files, const Request& request) {
  Reply reply;
  const PackedFile* file = nullptr;
  if (request.method == "GET") file = findPacked(files, request.path());
  if (file) {
    reply.status = 200;
    reply.headers["Content-Type"] = std::string(file->contentType);
    reply.body = std::string(file->bytes);
    return reply;
  }
  reply.status = 404;
  reply.headers["Content-Type"] = "text/plain; charset=utf-8";
  reply.body = "404 page not found";
  return reply;
}

Reply serve(const Router& router, PackedTree files, const Request& request) {
  Reply reply;
  try {
    Exchange x{request, reply};
    if (!router.dispatch(x)) return unroutedReply(files, request);
  } catch (const std::exception& e) {
    requestLog(std::string("请求处理异常: ") + e.what());
    reply = Reply{};
    reply.status = 500;
    reply.headers["Content-Type"] = "text/plain; charset=utf-8";
    reply.body = std::string(reasonPhrase(500));
  }
  return reply;
}

}  // namespace veyra::web
