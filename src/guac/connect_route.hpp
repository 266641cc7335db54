// GET /c/connect on the user server (ConnectServerAsset): a client opens a
// remote session to an asset account it may use. The caller is known by
// its tunnel address; a refused caller, or a page of a foreign site,
// gets 403 before any upgrade.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "codec/fields.hpp"
#include "guac/bridge.hpp"
#include "ops/access.hpp"
#include "util/context.hpp"
#include "web/servers.hpp"

namespace veyra::guac {

struct ConnectServerAssetReq {
  std::string AccountID;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  static constexpr auto fields() {
    using codec::field;
    using R = ConnectServerAssetReq;
    return std::tuple{field("AccountID", "accountID", &R::AccountID, codec::kRequired),
                      field("Width", "width", &R::Width), field("Height", "height", &R::Height)};
  }
};

// The account's connection data when the caller (tunnel address) may use
// it (ops::GetAccountInfoForConnect in production).
using AccountLookup = std::function<util::Result<ops::AccountInfoForConnectOutput>(
    const util::Context& ctx, const std::string& tunnelAddress, const std::string& accountId)>;

// What guacd is asked to reach for `info`: the protocol in lower case, the
// tunnel address of a mesh asset (without "/32") or else its address.
Target connectTarget(const ops::AccountInfoForConnectOutput& info, std::int64_t width, std::int64_t height);

// Registers ConnectServerAsset on `routes.User`. The Origin of a browser
// request must be one of `routes.origins` (a request without one, from a
// program rather than a page, passes). `bridge` must outlive the routes.
void registerConnectRoute(web::ServerRoutes& routes, AccountLookup lookup, Bridge& bridge);

}  // namespace veyra::guac
