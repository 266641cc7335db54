// Routes of one server: method + exact path to a middleware chain ending in
// a handler. Handlers are registered through route groups, each carrying
// the middleware every route in it runs through, in order.
//
// Later modules register their handlers on the groups of ServerRoutes
// (servers.hpp) before the servers run:
//
//   routes.Admin.post<UserDelInput>("/user/del",
//       [](Exchange& x, const UserDelInput& in) -> util::Result<codec::Json> {...});
//   routes.Admin.handle("GET", "/user", [](Exchange& x) { x.reply.body = page; });
//
// A typed handler receives its request record already bound (bind.hpp); a
// missing required field stops the request with envelope status 51 before
// the handler runs. It returns a result record, a codec::Json value or
// NoData, or an error. Registration is not thread-safe: finish it before
// run(); dispatch is then read-only and safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/json.hpp"
#include "web/bind.hpp"
#include "web/http.hpp"

namespace veyra::web {

// Runs the rest of the chain (further middleware, then the handler).
using Next = std::function<void()>;
using Middleware = std::function<void(Exchange&, const Next&)>;
using Handler = std::function<void(Exchange&)>;

// A handler result without data: the envelope's "data" stays null.
struct NoData {};

// A handler result already written as JSON text (codec::appendJson): the
// envelope carries it as it stands. For replies of thousands of rows.
struct JsonText {
  std::string text;
};

template <class T>
JsonText jsonText(const T& value) {
  JsonText out;
  codec::appendJson(out.text, value);
  return out;
}

// The request record of a route that takes no parameters.
struct NoInput {
  static constexpr auto fields() { return std::tuple<>{}; }
};

class Router;

// Whether a route changes state. By method: every method but GET, HEAD and
// OPTIONS does. A GET route that changes state anyway (the rule apply) says
// so, and Cors then refuses it from other sites as it refuses their posts.
enum class Effect { ByMethod, ChangesState };

class RouteGroup {
 public:
  RouteGroup(Router& router, std::vector<Middleware> middleware)
      : router_(&router), middleware_(std::move(middleware)) {}

  // A raw handler: it fills Exchange::reply itself. `method` "*" answers
  // every method.
  void handle(std::string method, std::string path, Handler handler, Effect effect = Effect::ByMethod);

  // A typed handler: `handler(Exchange&, const Req&)` returning
  // util::Result<R> with R a record, codec::Json, JsonText or NoData.
  template <codec::Record Req, class F>
  void route(std::string method, std::string path, F handler, Effect effect = Effect::ByMethod) {
    handle(std::move(method), std::move(path), [h = std::move(handler)](Exchange& x) {
      Req input{};
      if (auto st = web::bind(x.request, input); !st) {
        x.reply.error = st.error();
        return;
      }
      auto result = h(x, std::as_const(input));
      if (!result) {
        x.reply.error = result.error();
        return;
      }
      using R = std::remove_cvref_t<decltype(*result)>;
      if constexpr (std::is_same_v<R, NoData>) {
      } else if constexpr (std::is_same_v<R, JsonText>) {
        x.reply.dataText = std::move(result->text);
      } else if constexpr (std::is_same_v<R, codec::Json>) {
        x.reply.data = std::move(*result);
      } else {
        x.reply.data = codec::toJson(*result);
      }
    }, effect);
  }
  template <codec::Record Req, class F>
  void get(std::string path, F handler, Effect effect = Effect::ByMethod) {
    route<Req>("GET", std::move(path), std::move(handler), effect);
  }
  template <codec::Record Req, class F>
  void post(std::string path, F handler) {
    route<Req>("POST", std::move(path), std::move(handler));
  }

 private:
  Router* router_;
  std::vector<Middleware> middleware_;
};

class Router {
 public:
  // A group whose routes run through `middleware`, outermost first.
  RouteGroup group(std::vector<Middleware> middleware = {}) { return RouteGroup(*this, std::move(middleware)); }

  // Runs the matching route's chain on `x`, with Exchange::changesState
  // set from the route; false (and `x` untouched) when no route matches
  // method and path. OPTIONS on a routed path runs that path's middleware
  // with a handler that answers 405.
  bool dispatch(Exchange& x) const;

 private:
  friend class RouteGroup;
  struct Route {
    std::vector<Middleware> middleware;
    Handler handler;
    Effect effect = Effect::ByMethod;
  };
  void add(std::string method, std::string path, Route route);

  // (path, method) -> route; method "*" answers every method.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const Route>, std::less<>> routes_;
};

}  // namespace veyra::web
