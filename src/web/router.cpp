/*
 * Stores routes by path and method and runs a request through the matching route's middleware to
 * its handler. RouteGroup::handle copies the group's chain into the route, Router::add files it,
 * and dispatch looks it up and starts runChain.
 */
#include "web/router.hpp"

#include <cctype>

namespace veyra::web {

void RouteGroup::handle(std::string method, std::string path, Handler handler, Effect effect) {
  router_->add(std::move(method), std::move(path), Router::Route{middleware_, std::move(handler), effect});
}

void Router::add(std::string method, std::string path, Route route) {
  // Registering the same path and method again replaces the earlier route.
  routes_[{std::move(path), std::move(method)}] = std::make_shared<const Route>(std::move(route));
}

namespace {

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool safeMethod(const std::string& method) {
  auto m = upper(method);
  return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

// Each middleware gets a Next that starts the chain one index further; one that never calls it
// ends the request there. Next captures references, so it is valid only during that call.
void runChain(const std::vector<Middleware>& middleware, std::size_t index, const Handler& handler, Exchange& x) {
  if (index == middleware.size()) {
    handler(x);
    return;
  }
  middleware[index](x, [&] { runChain(middleware, index + 1, handler, x); });
}

}  // namespace

bool Router::dispatch(Exchange& x) const {
  std::string path(x.request.path());
  auto it = routes_.find(std::pair<std::string, std::string>(path, x.request.method));
  if (it == routes_.end()) it = routes_.find(std::pair<std::string, std::string>(path, "*"));
  if (it != routes_.end()) {
    // Set before the chain starts, since Cors decides by it.
    x.changesState = it->second->effect == Effect::ChangesState || !safeMethod(x.request.method);
    runChain(it->second->middleware, 0, it->second->handler, x);
    return true;
  }
  // A browser's preflight names a routed path with OPTIONS: it runs through
  // that path's middleware (where Cors answers it) but never a handler.
  if (upper(x.request.method) == "OPTIONS") {
    // Keys sort by path, then method, and the empty method sorts first, so this lands on the
    // path's first route, if it has one.
    auto any = routes_.lower_bound(std::pair<std::string, std::string>(path, std::string()));
    if (any != routes_.end() && any->first.first == path) {
      runChain(any->second->middleware, 0, [](Exchange& e) { e.reply.status = 405; }, x);
      return true;
    }
  }
  return false;
}

}  // namespace veyra::web
