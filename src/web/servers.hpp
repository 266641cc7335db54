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
// thread, so they may use the database and run programs. Each server has a
// pool of its own: an administrator call that waits on a hung peer holds a
// worker of the user server only, and the login server keeps answering.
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

class GzipMemo;

// Connections one client address may hold open on one server. Clients
// behind one NAT share an address and a browser opens about six per site,
// so 64 leaves room for a busy office while a single flooding address can
// fill only a small part of the server's 1024.
inline constexpr std::size_t kMaxConnectionsPerAddress = 64;

struct ServerAddresses {
  std::string loginAddress = "0.0.0.0";
  std::uint16_t loginPort = 51920;
  std::string tunnelAddress;  // the server's own tunnel address; empty: the default one
  std::uint16_t userPort = 51922;
  std::uint16_t proxyPort = 51923;
};

struct WebOptions {
  ServerAddresses addresses;
  // Browser origins trusted besides the servers' own
  // ("http://<tunnel address>:<user port>" and the proxy's).
  std::vector<std::string> trustedOrigins;
  // Handler threads per server: requests wait on SQLite, child programs
  // and, on the user server, the cluster's replicated fan-out (up to 15 s
  // toward a hung peer). Logins are short. An auto-login holds a proxy
  // worker while the browser logs in (up to 15.5 s), so the proxy pool has
  // room for the handler's bound of concurrent auto-logins and a few more.
  std::size_t loginWorkers = 4;
  std::size_t userWorkers = 4;
  std::size_t proxyWorkers = 16;
  PackedTree files = publicTree();
  AdminTable* admins = &adminTable();
  // Fills the administrator table between the user and the proxy server's
  // start (the daemon's wiring gives Reflush on the process's database);
  // empty leaves the table as it is.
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
  // The origins the user server trusts (Cors), for handlers that check an
  // Origin themselves (the WebSocket upgrade, which CORS does not cover).
  std::shared_ptr<const OriginPolicy> origins;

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
// exception becomes HTTP 500. With a memo, large replies sent again reuse
// their gzip form.
Reply serve(const Router& router, PackedTree files, const Request& request, GzipMemo* memo = nullptr);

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

std::unique_ptr<WebServers> makeWebServers(WebOptions options);

}  // namespace veyra::web
