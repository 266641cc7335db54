#include "web/handlers/web_rules.hpp"

#include "codec/json.hpp"
#include "store/dao.hpp"

namespace veyra::web::handlers {
namespace {

util::Status readSteps(const std::string& text, std::vector<WebRuleItems>& steps) {
  if (text.empty()) return util::ok();
  auto parsed = codec::parseJson(text);
  if (!parsed) return util::fail(parsed.error());
  if (!parsed->is_array()) return util::fail("rules is not a list");
  return codec::detail::jsonIntoValue(*parsed, steps, "rules");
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
      if (auto steps = readSteps(store::sqlText(row.at(2)), rule.Rules); !steps) {
        return util::fail("web rule " + std::to_string(rule.Id) + ": " + steps.error().message());
      }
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

}  // namespace veyra::web::handlers
