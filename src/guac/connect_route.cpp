#include "guac/connect_route.hpp"

#include <cctype>

#include "log/logger.hpp"
#include "web/bind.hpp"
#include "web/middleware.hpp"

namespace veyra::guac {

Target connectTarget(const ops::AccountInfoForConnectOutput& info, std::int64_t width, std::int64_t height) {
  Target target;
  target.protocol = info.App;
  for (auto& c : target.protocol) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  target.host = info.IsMesh ? info.TunnelAddr.substr(0, info.TunnelAddr.find('/')) : info.Address;
  target.port = std::to_string(info.Port);
  target.username = info.Username;
  target.password = info.Password;
  // Sizes beyond any screen would only make guacd allocate a huge surface.
  constexpr std::int64_t kMaxScreenSide = 16384;
  target.width = width > 0 && width <= kMaxScreenSide ? static_cast<int>(width) : 0;
  target.height = height > 0 && height <= kMaxScreenSide ? static_cast<int>(height) : 0;
  target.dpi = kDefaultDpi;
  return target;
}

void registerConnectRoute(web::ServerRoutes& routes, AccountLookup lookup, Bridge& bridge) {
  auto origins = routes.origins;
  routes.User.handle("GET", "/c/connect", [lookup = std::move(lookup), origins, &bridge](web::Exchange& x) {
    // The caller is identified only by its tunnel address, which a page of
    // any site the user visits shares: without this check such a page
    // could open the user's remote sessions through the user's browser.
    auto origin = x.request.header("Origin");
    if (!origin.empty() && !(origins && origins->trusted(origin))) {
      logs::manage().println("refused remote session from untrusted origin:", web::normalizeOrigin(origin));
      x.reply.status = 403;
      return;
    }
    ConnectServerAssetReq in;
    if (auto st = web::bind(x.request, in); !st) {
      x.reply.error = st.error();
      return;
    }
    auto info = lookup(x.ctx, x.tunnelAddress(), in.AccountID);
    if (!info) {
      x.reply.status = 403;
      return;
    }
    Target target = connectTarget(*info, in.Width, in.Height);
    logs::manage().println("get wanto connect:", target.protocol, target.host, target.port, target.username);
    x.reply.upgrade = [&bridge, request = x.request, target = std::move(target)](web::ConnectionHandoff c) mutable {
      bridge.callGuacd(std::move(c), std::move(request), std::move(target));
    };
  });
}

}  // namespace veyra::guac
