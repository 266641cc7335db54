// Web asset auto-login on the proxy server: GET or POST
// /veyra-auto-login?accountID=… checks that the caller may use the account,
// lets the browser beside the daemon log into the asset with the account's
// credentials (the asset's web rule gives the steps), and answers with a
// page that installs the resulting cookies and local storage in the
// caller's browser and redirects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "browser/devtools.hpp"
#include "codec/fields.hpp"
#include "ops/access.hpp"
#include "ops/web_rules.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

// Auto-logins one server runs at once. Each holds a proxy worker for up to
// 15.5 s; the rest of the proxy pool stays free for other requests.
inline constexpr int kMaxConcurrentAutoLogins = 12;
// Auto-logins one user (one tunnel address) runs at once: a person opens
// one site at a time, two covers a second tab, and a user who loops leaves
// the other slots to everyone else.
inline constexpr int kMaxAutoLoginsPerUser = 2;

// The refusals when the slots are taken: all of them (503), or the
// caller's own share (429).
inline constexpr std::string_view kAutoLoginsBusy = "too many auto-logins in progress";
inline constexpr std::string_view kAutoLoginShareUsed = "too many auto-logins of this user in progress";

inline constexpr std::string_view kSessionAccountKey = "veyra-account";

// What the proxy session remembers of the last auto-login.
struct SessionAccountInfo {
  std::int64_t AccountID = 0;
  std::string AssetAddress;
  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("AccountID", "AccountID", &SessionAccountInfo::AccountID),
                      field("AssetAddress", "AssetAddress", &SessionAccountInfo::AssetAddress)};
  }
};

// The site address of an asset: the scheme port 80 or 443 implies (other
// ports: "http://" unless a scheme is there), any port already named cut
// off, and ":<port>" appended.
std::string ParseWebUrl(const std::string& address, std::int64_t port);

// The browser steps of a web rule, with "{{username}}" and then
// "{{password}}" replaced in the texts typed or set. Fails with "unknown
// action: %s" at the first action it does not know.
util::Result<std::vector<browser::Step>> parseRule(const std::vector<ops::WebRuleItems>& steps,
                                                   const std::string& username, const std::string& password);

// One cookie as the landing page assigns it: "%s=%s;expires=%s;path=%s;"
// with the expiry in local time ("2006-01-02 15:04:05 -0700 MST").
std::string cookieText(const browser::Cookie& cookie);

struct WebLoginResult {
  std::vector<std::string> cookies;
  std::map<std::string, std::string> localStorage;
};

// Runs a login in the browser; browser::runLogin in the daemon.
using BrowserRun = std::function<util::Result<browser::LoginResult>(
    const std::string& browserAddress, const std::string& url, const std::vector<browser::Step>& steps)>;

// Logs `account` into its asset through the browser at `browserAddress`
// with the steps of the account's web rule. A rule that is missing or has
// no "rules" text gives an empty result; a rule without steps fails with
// "para invaild"; the browser's failures are returned as they are.
util::Result<WebLoginResult> LoginToWebAsset(store::Database& db, const util::Context& ctx,
                                             const std::string& browserAddress,
                                             const ops::AccountInfoForConnectOutput& account, const BrowserRun& run);

// The landing page's values: "cookie" and "localStorage" (as [key, value]
// pairs) only when a cookie was collected, and "redirect".
codec::Json landingValues(const WebLoginResult& login, const std::string& redirectUrl);

struct AutoLoginDeps {
  store::Database* db = nullptr;
  std::string browserAddress = std::string(browser::kDefaultBrowserAddress);
  BrowserRun run;  // empty: browser::runLogin
  PackedTree pages;
  int maxConcurrent = kMaxConcurrentAutoLogins;
  int maxPerUser = kMaxAutoLoginsPerUser;
};

// "/veyra-auto-login" (any method) on the proxy group.
void registerAutoLoginRoute(RouteGroup& proxy, AutoLoginDeps deps);

}  // namespace veyra::web::handlers
