// Administrator routes that show the effect of the access rules: what a
// user reaches (assets with their granted accounts) and who reaches an
// asset, each with the ids of the rules that grant it. Read-only, from the
// local database, computed as the packet filter's compiler computes it
// (ops/reach.hpp).
//
//   POST /user/reach  {"id": user id}  -> [{"id", "name", "address", "app",
//        "port", "accounts": [{"id", "username"}], "ruleIds": [..]}]
//   POST /asset/reach {"id": asset id} -> [{"id", "username", "nickname",
//        "tunnelAddress", "accounts": [{"id", "username"}], "ruleIds": [..]}]
#pragma once

#include <string>
#include <tuple>

#include "codec/fields.hpp"
#include "web/router.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

struct ReachReq {
  std::string Id;
  static constexpr auto fields() { return std::tuple{codec::field("Id", "id", &ReachReq::Id, codec::kRequired)}; }
};

// Both routes on `admin` (behind CheckAdmin). `db` must outlive the routes.
void registerReachRoutes(RouteGroup& admin, store::Database& db);

}  // namespace veyra::web::handlers
