#include "web/handlers/web_rules.hpp"

#include <memory>

#include "store/dao.hpp"
#include "web/handlers/checks.hpp"
#include "web/page.hpp"

namespace veyra::web::handlers {
namespace {

util::Status limit(std::string_view field, const std::string& value) {
  if (value.size() <= kMaxWebRuleTextBytes) return util::ok();
  return util::fail("The " + std::string(field) + " field is too long", kValidationFailed);
}

}  // namespace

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
  if (steps.size() > kMaxWebRuleSteps) return util::fail("too many steps", kValidationFailed);
  for (const auto& s : steps) {
    if (auto st = tooLong("action", s.Action); !st) return st;
    if (auto st = limit("key", s.Key); !st) return st;
    if (auto st = limit("value", s.Value); !st) return st;
  }
  return util::ok();
}

void registerWebRuleRoutes(RouteGroup& admin, WebRulesDeps deps) {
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
    return done(d->add({d->newId(), in.Name, in.LoginUrl, in.RedirectUrl, in.Rules}));
  });
  admin.post<WebRuleUpdateReq>("/webrule/update", [d](Exchange&, const WebRuleUpdateReq& in) -> util::Result<NoData> {
    if (auto st = checkWebRule(in.Name, in.LoginUrl, in.RedirectUrl, in.Rules); !st) return util::fail(st.error());
    return done(d->update({in.Id, in.Name, in.Rules, in.LoginUrl, in.RedirectUrl, std::nullopt}));
  });
  admin.post<WebRuleDelReq>("/webrule/del",
                            [d](Exchange& x, const WebRuleDelReq& in) { return done(d->del(x.ctx, in.Id)); });
}

}  // namespace veyra::web::handlers
