/*
 * Answers both reach lookups from the local database: each handler passes the request's id to ops
 * and turns the result, or its error, into the reply. `db` is captured by reference.
 */
#include "web/handlers/reach.hpp"

#include "ops/reach.hpp"

namespace veyra::web::handlers {

void registerReachRoutes(RouteGroup& admin, store::Database& db) {
  admin.post<ReachReq>("/user/reach", [&db](Exchange& x, const ReachReq& in) -> util::Result<JsonText> {
    auto assets = ops::ReachOfUser(db, x.ctx, in.Id);
    if (!assets) return util::fail(assets.error());
    return jsonText(*assets);
  });
  admin.post<ReachReq>("/asset/reach", [&db](Exchange& x, const ReachReq& in) -> util::Result<JsonText> {
    auto users = ops::ReachOfAsset(db, x.ctx, in.Id);
    if (!users) return util::fail(users.error());
    return jsonText(*users);
  });
}

}  // namespace veyra::web::handlers
