// The web-login rules (`web_rule`): the administrator page and routes that
// list, add, update and delete them (changes through the replicated
// web-rule operations), and the reading the asset editor's rule picker
// shares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "ops/web_rules.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

using ops::WebRule;
using ops::WebRuleItems;

// Most steps one web rule holds. A login form takes a handful; the whole
// list is written on every server and in every configuration log.
inline constexpr std::size_t kMaxWebRuleSteps = 64;
// Longest step key or value and longest login or redirect address, in
// bytes: a selector, a typed text or a URL with its query fits.
inline constexpr std::size_t kMaxWebRuleTextBytes = 2048;

// The host and port the page's local test button posts to: the client
// program on the administrator's own machine answers there. Browsers
// resolve every name under "localhost" to the loopback address, so the
// request never leaves that machine.
inline constexpr std::string_view kWebRuleTestAddress = "veyra-client.localhost:51922";

struct WebRuleAddReq {
  std::string Name, LoginUrl, RedirectUrl;
  std::vector<WebRuleItems> Rules;
  static constexpr auto fields() {
    using codec::field;
    using R = WebRuleAddReq;
    return std::tuple{field("Name", "name", &R::Name, codec::kRequired), field("LoginUrl", "loginUrl", &R::LoginUrl),
                      field("RedirectUrl", "redirectUrl", &R::RedirectUrl),
                      field("Rules", "rules", &R::Rules, codec::kRequired)};
  }
};

struct WebRuleUpdateReq {
  std::int64_t Id = 0;
  std::string Name, LoginUrl, RedirectUrl;
  std::vector<WebRuleItems> Rules;
  static constexpr auto fields() {
    using codec::field;
    using R = WebRuleUpdateReq;
    return std::tuple{field("Id", "id", &R::Id, codec::kRequired), field("Name", "name", &R::Name),
                      field("LoginUrl", "loginUrl", &R::LoginUrl), field("RedirectUrl", "redirectUrl", &R::RedirectUrl),
                      field("Rules", "rules", &R::Rules)};
  }
};

struct WebRuleDelReq {
  std::int64_t Id = 0;
  static constexpr auto fields() { return std::tuple{codec::field("Id", "id", &WebRuleDelReq::Id, codec::kRequired)}; }
};

struct WebRulesDeps {
  store::Database* db = nullptr;  // `web_rule`
  std::function<util::Status(const ops::WebRuleAddInput&)> add;
  std::function<util::Status(const WebRule&)> update;
  std::function<util::Status(const util::Context&, std::int64_t)> del;
  std::function<std::int64_t()> newId;  // ops::WebRuleIdSource::next in the daemon
  std::function<bool()> applyPending;
  PackedTree pages;
};

// Every row of `web_rule` in table order (an empty table: an empty list).
// A "rules" text that is not a JSON list of steps within the JSON reader's
// limits fails with "web rule %d: <reader's error>".
util::Result<std::vector<WebRule>> WebRuleList(store::Database& db, const util::Context& ctx);

// The bounds of a web rule's texts and steps: "The <field> field is too
// long" (code 51) or "too many steps".
// "redirectUrl": where the user's browser goes after the auto-login. Empty,
// an http(s) address with a host, or a relative reference that names no
// scheme and no other host ("/home", "next?x=1"). Anything else
// ("javascript:", "data:") would run in the page's origin.
bool isRedirectUrl(std::string_view url);
// "loginUrl": appended to the asset's address for the login page, so it
// must start a path, query or fragment of that site ("/login"); "@host/" or
// ".evil/" would move the browser, and the typed password, elsewhere.
bool isLoginPath(std::string_view path);
inline constexpr const char* kBadRedirectUrl = "redirectUrl只能是http(s)地址或相对路径";
inline constexpr const char* kBadLoginPath = "loginUrl只能是以/开头的路径";

util::Status checkWebRule(const std::string& name, const std::string& loginUrl, const std::string& redirectUrl,
                          const std::vector<WebRuleItems>& steps);

// GET /webrule, GET /webrule/list, POST /webrule/add, /webrule/update and
// /webrule/del.
void registerWebRuleRoutes(RouteGroup& admin, WebRulesDeps deps);

}  // namespace veyra::web::handlers
