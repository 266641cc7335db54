/*
 * Stores web login rules and replicates their changes. Entry methods send the input through the
 * replicator, and the registered executors write it to the local database. Steps travel as a typed
 * list but are kept as JSON text in one column, so adding and updating both go through one helper
 * that does the conversion, and a separate reader turns stored text back into steps. Deletion also
 * touches the asset table, which refers to rules by id.
 */
#include "ops/web_rules.hpp"

#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "codec/json.hpp"
#include "ops/detail/groups.hpp"
#include "ops/detail/register.hpp"
#include "ops/web_rules_methods.hpp"
#include "store/dao.hpp"

namespace veyra::ops {
namespace {

using detail::asStatus;

// The table row as stored. It differs from WebRule in that Rules is the JSON text, not a list, and
// the times are database values.
struct WebRuleRow {
  std::int64_t Id = 0;
  std::string Name;
  std::string LoginUrl;
  std::string RedirectUrl;
  std::string Rules;
  store::DateTime CreateAt;
  store::DateTime UpdateAt;

  static constexpr auto fields() {
    using codec::field;
    using R = WebRuleRow;
    return std::tuple{field("Id", "id", &R::Id),
                      field("Name", "name", &R::Name),
                      field("LoginUrl", "login_url", &R::LoginUrl),
                      field("RedirectUrl", "redirect_url", &R::RedirectUrl),
                      field("Rules", "rules", &R::Rules),
                      field("CreateAt", "create_at", &R::CreateAt),
                      field("UpdateAt", "update_at", &R::UpdateAt)};
  }
};
constexpr store::Table<WebRuleRow> kWebRuleTable{"web_rule"};

// Collects the columns that adding and updating have in common. The id and both time columns are
// left out, so these writes do not set them; adding puts in the id itself when it has one.
store::Changes<WebRuleRow> columns(const std::string& name, const std::string& loginUrl,
                                   const std::string& redirectUrl, const std::vector<WebRuleItems>& steps) {
  store::Changes<WebRuleRow> c;
  c.set(&WebRuleRow::Name, name)
      .set(&WebRuleRow::LoginUrl, loginUrl)
      .set(&WebRuleRow::RedirectUrl, redirectUrl)
      .set(&WebRuleRow::Rules, webRuleStepsText(steps));
  return c;
}

}  // namespace

std::string webRuleStepsText(const std::vector<WebRuleItems>& steps) {
  // Starting from an explicit array makes an empty step list come out as "[]" rather than "null",
  // which the reader below would refuse.
  codec::Json list = codec::Json::array();
  for (const auto& s : steps) list.push_back(codec::toJson(s));
  return list.dump();
}

util::Result<std::vector<WebRuleItems>> webRuleSteps(const std::string& text) {
  std::vector<WebRuleItems> steps;
  // Empty text is not valid JSON, so it is answered before parsing.
  if (text.empty()) return steps;
  auto parsed = codec::parseJson(text);
  if (!parsed) return util::fail(parsed.error());
  // Valid JSON of another shape stops here: "{}" parses but is an object, so it fails, while "[]"
  // passes and gives no steps.
  if (!parsed->is_array()) return util::fail("rules is not a list");
  if (auto st = codec::detail::jsonIntoValue(*parsed, steps, "rules"); !st) return util::fail(st.error());
  return steps;
}

util::Status WebRuleAddExec(store::Database& db, const util::Context& ctx, const WebRuleAddInput& in) {
  auto c = columns(in.Name, in.LoginUrl, in.RedirectUrl, in.Rules);
  // A zero id is left out of the insert altogether; setting it would store 0 as the id instead of
  // letting the database choose one.
  if (in.Id != 0) c.set(&WebRuleRow::Id, in.Id);
  return db.withConnection(ctx, [&](store::Connection& conn) {
    return asStatus(store::insert(conn, kWebRuleTable, c));
  });
}

util::Status WebRuleUpdateExec(store::Database& db, const util::Context& ctx, const WebRule& in) {
  auto c = columns(in.Name, in.LoginUrl, in.RedirectUrl, in.Rules);
  return db.withConnection(ctx, [&](store::Connection& conn) {
    // The id only selects the row and is not among the written columns, so an update cannot
    // renumber a rule.
    return asStatus(store::update(conn, kWebRuleTable, c, "\"id\" = ?", {in.Id}));
  });
}

util::Status WebRuleDelExec(store::Database& db, const util::Context& ctx, std::int64_t id) {
  return db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    if (auto st = asStatus(store::remove(conn, kWebRuleTable, "\"id\" = ?", {id})); !st) return st;
    // Runs in the same transaction as the deletion, so assets are not left with the id of a rule
    // that is gone; 0 stands for no rule.
    return asStatus(conn.execute("UPDATE \"asset\" SET \"web_rule_id\" = 0 WHERE \"web_rule_id\" = ?", {id}));
  });
}

void registerWebRuleOps(cluster::Services& services, store::Database& db) {
  using detail::registerExecutor;
  registerExecutor(services, kWebRuleAdd,
                   [&db](const util::Context& ctx, const WebRuleAddInput& in) { return WebRuleAddExec(db, ctx, in); });
  registerExecutor(services, kWebRuleUpdate,
                   [&db](const util::Context& ctx, const WebRule& in) { return WebRuleUpdateExec(db, ctx, in); });
  registerExecutor(services, kWebRuleDel,
                   [&db](const util::Context& ctx, std::int64_t id) { return WebRuleDelExec(db, ctx, id); });
}

util::Status WebRulesLogic::WebRuleAdd(const WebRuleAddInput& in) { return replicator_.SyncExec(kWebRuleAdd, in); }
util::Status WebRulesLogic::WebRuleUpdate(const WebRule& in) { return replicator_.SyncExec(kWebRuleUpdate, in); }
util::Status WebRulesLogic::WebRuleDel(const util::Context&, std::int64_t id) {
  return replicator_.SyncExec(kWebRuleDel, id);
}

}  // namespace veyra::ops
