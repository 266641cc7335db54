/*
 * Each route asks ops with the request's tunnel address, so no parameter can name another user,
 * and turns the rows into a JSON list. Only the account route has a second source to try when the
 * first gives nothing.
 */
#include "web/handlers/client_access.hpp"

#include "ops/access.hpp"
#include "web/handlers/tree.hpp"

namespace veyra::web::handlers {

void registerClientAccessRoutes(ServerRoutes& routes, store::Database& db) {
  routes.User.get<NoInput>("/c/assetGroup", [&db](Exchange& x, const NoInput&) -> util::Result<codec::Json> {
    auto groups = ops::GetUserAssetGroup(db, x.ctx, x.tunnelAddress());
    if (!groups) return util::fail(groups.error());
    return jsonList(tree(groupOutputs(*groups)));
  });

  routes.User.get<UserAccountsOfAssetGroupReq>(
      "/c/accounts",
      [&db](Exchange& x, const UserAccountsOfAssetGroupReq& in) -> util::Result<codec::Json> {
        auto grants = ops::GetUserAssetOfGroup(db, x.ctx, x.tunnelAddress(), in.GroupId);
        if (!grants) return util::fail(grants.error());
        std::vector<UserAccountInfoOutput> out;
        for (const auto& g : *grants) {
          // Flattens grants into one row per account with the asset's columns repeated: a grant
          // with two accounts gives two rows, one with none gives no row.
          for (const auto& a : g.accounts) {
            out.push_back({a.Id, a.Username, g.asset.Id, g.asset.Name, g.asset.Address, g.asset.App, g.asset.Port});
          }
        }
        return jsonList(out);
      });

  routes.User.get<UserAccountInfoReq>(
      "/c/account", [&db](Exchange& x, const UserAccountInfoReq& in) -> util::Result<codec::Json> {
        // An id of 0 counts as not sent, so it is accepted only together with a web host.
        if (in.AccountId == 0 && in.WebHost.empty()) return util::fail("invalid id or url");
        auto granted = ops::GetAccountInfo(db, x.ctx, x.tunnelAddress(), in.AccountId, in.WebHost);
        // An error and an empty list both fall through here, so a failed grant look-up does not
        // stop the personal one.
        if (granted && !granted->empty()) return jsonList(*granted);
        // A refusal by id alone is answered with nothing, not reported.
        if (in.WebHost.empty()) return codec::Json::array();
        auto personal = ops::PersonalAccountsOfHost(db, x.ctx, x.tunnelAddress(), in.WebHost);
        if (!personal) return util::fail(personal.error());
        return jsonList(*personal);
      });
}

}  // namespace veyra::web::handlers
