/*
 * Screens, reads and passes on the web-login rules. Add and update requests go through
 * checkWebRule, which bounds the texts and steps and applies isLoginPath and isRedirectUrl before
 * the replicated calls in WebRulesDeps run. Update and delete also look the row up in the local
 * database first, so an unknown id starts no operation. WebRuleList reads the local table
 * directly.
 */
#include "web/handlers/web_rules.hpp"

#include <memory>

#include "store/dao.hpp"
#include "util/text.hpp"
#include "web/handlers/checks.hpp"
#include "web/page.hpp"

namespace veyra::web::handlers {
namespace {

constexpr const char* kWebRuleNotFound = "找不到该WEB规则";

util::Status limit(std::string_view field, const std::string& value) {
  if (value.size() <= kMaxWebRuleTextBytes) return util::ok();
  return util::fail("The " + std::string(field) + " field is too long", kValidationFailed);
}

// Browsers drop tabs and line breaks inside a URL and read a backslash as a
// slash, so "java\tscript:" or "/\\host" would get past a prefix check.
bool plainUrlText(std::string_view url) {
  // The loop variable has to be unsigned: bytes of UTF-8 text above 0x7f would be negative as
  // signed chars and fail the c <= ' ' test.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f || c == '\\') return false;
  }
  return true;
}

// A path (or query, or fragment) of the site the browser is on: no scheme
// before the first "/", "?" or "#", and not "//host", which names another
// site.
bool isSamePlace(std::string_view url) {
  if (url.starts_with("//")) return false;
  // Without any of the three marks, end is npos and the whole text is searched. "javascript:x" is
  // refused, while "next?x=a:b" passes because its colon follows the "?".
  auto end = url.find_first_of("/?#");
  return url.substr(0, end).find(':') == std::string_view::npos;
}

}  // namespace

bool isRedirectUrl(std::string_view url) {
  if (url.empty()) return true;
  if (!plainUrlText(url)) return false;
  const auto lower = util::lowered(url.substr(0, 8));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (lower.starts_with(scheme)) {
      auto rest = url.substr(scheme.size());
      return !rest.empty() && rest.front() != '/';
    }
  }
  return isSamePlace(url);
}

bool isLoginPath(std::string_view path) {
  if (path.empty()) return true;
  // The first-character test keeps "@host/" out, which isSamePlace alone would accept; isSamePlace
  // in turn refuses "//host", which does start with a slash.
  return plainUrlText(path) && std::string_view("/?#").find(path.front()) != std::string_view::npos &&
         isSamePlace(path);
}

util::Result<std::vector<WebRule>> WebRuleList(store::Database& db, const util::Context& ctx) {
  std::vector<WebRule> out;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto rows = conn.query(
        "SELECT \"id\", \"name\", \"rules\", \"login_url\", \"redirect_url\", \"create_at\" FROM \"web_rule\" "
        "ORDER BY rowid");
    if (!rows) return util::fail(rows.error());
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      WebRule rule;
      if (auto read = store::detail::fromSqlValue(row.at(0), rule.Id, "id"); !read) return read;
      rule.Name = store::sqlText(row.at(1));
      // One unreadable rules text ends the whole listing; the id in the message tells which row it
      // was.
      auto steps = ops::webRuleSteps(store::sqlText(row.at(2)));
      if (!steps) return util::fail("web rule " + std::to_string(rule.Id) + ": " + steps.error().message());
      rule.Rules = std::move(*steps);
      rule.LoginUrl = store::sqlText(row.at(3));
      rule.RedirectUrl = store::sqlText(row.at(4));
      if (!std::holds_alternative<std::monostate>(row.at(5))) rule.CreateAt = store::sqlText(row.at(5));
      out.push_back(std::move(rule));
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return out;
}

util::Status checkWebRule(const std::string& name, const std::string& loginUrl, const std::string& redirectUrl,
                          const std::vector<WebRuleItems>& steps) {
  if (auto st = tooLong("name", name); !st) return st;
  if (auto st = limit("loginUrl", loginUrl); !st) return st;
  if (auto st = limit("redirectUrl", redirectUrl); !st) return st;
  if (!isLoginPath(loginUrl)) return util::fail(kBadLoginPath, kValidationFailed);
  if (!isRedirectUrl(redirectUrl)) return util::fail(kBadRedirectUrl, kValidationFailed);
  if (steps.size() > kMaxWebRuleSteps) return util::fail("too many steps", kValidationFailed);
  for (const auto& s : steps) {
    if (auto st = tooLong("action", s.Action); !st) return st;
    if (auto st = limit("key", s.Key); !st) return st;
    if (auto st = limit("value", s.Value); !st) return st;
  }
  return util::ok();
}

void registerWebRuleRoutes(RouteGroup& admin, WebRulesDeps deps) {
  // The handlers outlive this call, so each holds a share of the dependencies. The database inside
  // is a raw pointer and must live as long as the routes.
  auto d = std::make_shared<const WebRulesDeps>(std::move(deps));
  admin.handle("GET", "/webrule", [d](Exchange& x) {
    codec::Json values{{"name", "WEB资产对接规则库"},
                       {"alert", d->applyPending()},
                       {"UserAddr", std::string(kWebRuleTestAddress)}};
    replyPage(x, d->pages, "webrule.tpl", values);
  });
  admin.get<NoInput>("/webrule/list", [d](Exchange& x, const NoInput&) -> util::Result<JsonText> {
    auto rules = WebRuleList(*d->db, x.ctx);
    if (!rules) return util::fail(rules.error());
    return jsonText(*rules);
  });
  admin.post<WebRuleAddReq>("/webrule/add", [d](Exchange&, const WebRuleAddReq& in) -> util::Result<NoData> {
    if (auto st = checkWebRule(in.Name, in.LoginUrl, in.RedirectUrl, in.Rules); !st) return util::fail(st.error());
    // The id is drawn only after the checks have passed.
    return done(d->add({d->newId(), in.Name, in.LoginUrl, in.RedirectUrl, in.Rules}));
  });
  admin.post<WebRuleUpdateReq>("/webrule/update", [d](Exchange& x, const WebRuleUpdateReq& in) -> util::Result<NoData> {
    if (auto st = checkWebRule(in.Name, in.LoginUrl, in.RedirectUrl, in.Rules); !st) return util::fail(st.error());
    if (auto st = rowExists(*d->db, x.ctx, "web_rule", in.Id, kWebRuleNotFound); !st) return util::fail(st.error());
    // The values are positional and ordered differently from the add call: here the steps come
    // before the two addresses. Both addresses are strings, so swapping them would still compile.
    // The last value leaves the creation time unset.
    return done(d->update({in.Id, in.Name, in.Rules, in.LoginUrl, in.RedirectUrl, std::nullopt}));
  });
  admin.post<WebRuleDelReq>("/webrule/del", [d](Exchange& x, const WebRuleDelReq& in) -> util::Result<NoData> {
    if (auto st = rowExists(*d->db, x.ctx, "web_rule", in.Id, kWebRuleNotFound); !st) return util::fail(st.error());
    return done(d->del(x.ctx, in.Id));
  });
}

}  // namespace veyra::web::handlers
