// The three HTTP servers: "login" on all addresses (client login), "user"
// and "proxy" on the server's tunnel address (client routes, administrator
// API and console; auto-login page).
//
// Later modules register their handlers on routes() before run():
//
//   auto servers = web::makeWebServers(options);
//   registerAdminRoutes(servers->routes().Admin);
//   servers->run();
//
// Paths no route answers are served from the packed "public" tree, else 404,
// without any middleware. Handlers run on a worker pool, never on the I/O
// thread, so they may use the database and run programs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "web/middleware.hpp"
#include "web/router.hpp"
#include "web/session.hpp"
#include "web/static_files.hpp"

namespace veyra::web {

struct ServerAddresses {
  std::string loginAddress = "0.0.0.0";
  std::uint16_t loginPort = 51920;
  std::string tunnelAddress;  // the server's own tunnel address
  std::uint16_t userPort = 51922;
  std::uint16_t proxyPort = 51923;
};

struct WebOptions {
  ServerAddresses addresses;
  // Browser origins trusted besides the servers' own
  // ("http://<tunnel address>:<user port>" and the proxy's).
  std::vector<std::string> trustedOrigins;
  // Handler threads: requests wait on SQLite and child programs.
  std::size_t workers = 4;
  PackedTree files = publicTree();
  AdminTable* admins = &adminTable();
  // Fills the administrator table between the user and the proxy server's
  // start; empty means Reflush() on the default database.
  std::function<util::Status()> reflush;
  SessionStore::Clock sessionClock;  // empty: the steady clock
};

// The route groups of the three servers, each with its middleware.
class ServerRoutes {
 public:
  explicit ServerRoutes(const WebOptions& options);
  ServerRoutes(const ServerRoutes&) = delete;
  ServerRoutes& operator=(const ServerRoutes&) = delete;

  Router login;
  Router user;
  Router proxy;
  std::shared_ptr<SessionStore> sessions;

  RouteGroup Login;  // HandlerResponse
  RouteGroup User;   // Cors, HandlerResponse
  RouteGroup Admin;  // Cors, HandlerResponse, CheckAdmin
  RouteGroup Proxy;  // the memory sessions; register "/veyra-auto-login" with method "*"
};

// The reply to a request no route answers: the packed file under that path
// or 404.
Reply unroutedReply(PackedTree files, const Request& request);

// The full answer of one server to one request, as the listener gives it:
// the route's chain, else unroutedReply. Never throws: a handler's
// exception becomes HTTP 500.
Reply serve(const Router& router, PackedTree files, const Request& request);

struct BoundPorts {
  std::uint16_t login = 0, user = 0, proxy = 0;
};

class WebServers {
 public:
  virtual ~WebServers() = default;
  virtual ServerRoutes& routes() = 0;
  // Opens the listeners in the order login, user, (administrator table),
  // proxy; fails on the first that cannot listen. Optional: run() calls
  // it when it has not been called. Ports given as 0 are chosen by the
  // system and reported here.
  virtual util::Result<BoundPorts> listen() = 0;
  // Blocks serving until stop() or a listener failure; returns that
  // failure (for example the address already in use).
  virtual util::Status run() = 0;
  // Thread-safe; run() returns soon after.
  virtual void stop() = 0;
};

std::unique_ptr<WebServers> makeWebServers(const ServerAddresses& addresses);
std::unique_ptr<WebServers> makeWebServers(WebOptions options);

}  // namespace veyra::web
