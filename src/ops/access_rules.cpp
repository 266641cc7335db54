/*
 * Stores access rules and turns the enabled ones into the packet filter. RulesLogic hands each
 * request to the replicator under a method, and registerRuleOps binds the same four methods to the
 * executors that do the work on a server. The add, update and delete executors only touch the
 * table and set the apply-pending flag. RuleApplyExec reads the tables, compiles and installs, and
 * clears the flag last.
 */
#include "ops/access_rules.hpp"

#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "codec/json.hpp"
#include "firewall/rule_install.hpp"
#include "ops/access_rules_methods.hpp"
#include "ops/detail/groups.hpp"
#include "ops/detail/register.hpp"
#include "store/dao.hpp"
#include "log/logger.hpp"

namespace veyra::ops {
namespace {

using detail::asStatus;

// The id lists are kept as JSON text in one column: a and b become ["a","b"], and an empty list
// becomes [].
std::string listText(const std::vector<std::string>& list) { return codec::Json(list).dump(); }

// Leaves the id out: an add sets it separately, and an update uses it only to find the row.
store::Changes<store::Rule> ruleColumns(const RuleAddInput& in) {
  store::Changes<store::Rule> c;
  c.set(&store::Rule::UserGroupId, listText(in.UserGroupId))
      .set(&store::Rule::UserRecur, in.UserRecur)
      .set(&store::Rule::UserId, listText(in.UserId))
      .set(&store::Rule::AssetGroupId, listText(in.AssetGroupId))
      .set(&store::Rule::AssetRecur, in.AssetRecur)
      .set(&store::Rule::AssetId, listText(in.AssetId))
      .set(&store::Rule::AccountId, listText(in.AccountId))
      .set(&store::Rule::Enable, in.Enable);
  return c;
}

// The write is an argument, so it has finished before the flag is set. With the flag set first, an
// apply could take its mark, read the table without the new row and then clear the flag.
util::Status changed(RuleOpsDeps& d, util::Status st) {
  if (!st) return st;
  d.applyPending.set();
  return util::ok();
}

}  // namespace

util::Status RuleAddExec(RuleOpsDeps& d, const util::Context& ctx, const RuleAddInput& in) {
  auto c = ruleColumns(in);
  if (in.Id != 0) c.set(&store::Rule::Id, in.Id);
  return changed(d, d.db.withConnection(ctx, [&](store::Connection& conn) {
    return asStatus(store::insert(conn, store::tables::rule, c));
  }));
}

util::Status RuleUpdateExec(RuleOpsDeps& d, const util::Context& ctx, const RuleUpdateInput& in) {
  auto c = ruleColumns(in);
  return changed(d, d.db.withConnection(ctx, [&](store::Connection& conn) {
    return asStatus(store::update(conn, store::tables::rule, c, "\"id\" = ?", {in.Id}));
  }));
}

util::Status RuleDelExec(RuleOpsDeps& d, const util::Context& ctx, std::int64_t id) {
  return changed(d, d.db.withConnection(ctx, [&](store::Connection& conn) {
    return asStatus(store::remove(conn, store::tables::rule, "\"id\" = ?", {id}));
  }));
}

util::Status RuleApplyExec(RuleOpsDeps& d, const util::Context& ctx) {
  // Two applies interleaving their programs would leave a chain neither
  // meant; each waits for the one before it.
  std::lock_guard lock(firewall::ruleApplyLock());
  const auto mark = d.applyPending.mark();
  auto rules = ListRules(d.db, ctx);
  if (!rules) return util::fail(rules.error());
  // Read before the filter is touched: a database that cannot be read
  // leaves the rules in force as they are.
  auto tables = loadRuleTables(d.db, ctx);
  if (!tables) {
    logs::manage().printf("parse rule err: {}", tables.error().message());
    return util::fail(tables.error());
  }
  std::vector<firewall::CompiledRule> compiled;
  for (const auto& rule : *rules) {
    if (!rule.Enable) continue;
    // Destinations are filled in afterwards because ruleDestinations also writes to
    // c.DestinationAssets, so c has to exist first.
    firewall::CompiledRule c{rule.Id, ruleSources(*tables, rule), {}};
    c.Destinations = ruleDestinations(*tables, rule, d.resolve, &c.DestinationAssets);
    compiled.push_back(std::move(c));
  }
  auto outcome = firewall::InstallRules(compiled, d.host);
  // Returning here skips the clear below, so the flag still shows that an apply is due.
  if (!outcome.status) {
    logs::manage().printf("update firewall err: {}", outcome.status.error().message());
    return outcome.status;
  }
  // If the mark was 7 and a rule was added while this ran, the counter is now 8 and the flag stays
  // set for the next apply.
  d.applyPending.clearUnlessChangedSince(mark);
  return util::ok();
}

void registerRuleOps(cluster::Services& services, RuleOpsDeps& d) {
  using detail::registerExecutor;
  // The lambdas keep a reference to d and use it on each call, long after this function has
  // returned.
  registerExecutor(services, kRuleAdd,
                   [&d](const util::Context& ctx, const RuleAddInput& in) { return RuleAddExec(d, ctx, in); });
  registerExecutor(services, kRuleUpdate,
                   [&d](const util::Context& ctx, const RuleUpdateInput& in) { return RuleUpdateExec(d, ctx, in); });
  registerExecutor(services, kRuleDel,
                   [&d](const util::Context& ctx, std::int64_t id) { return RuleDelExec(d, ctx, id); });
  registerExecutor(services, kRuleApply,
                   [&d](const util::Context& ctx, const cluster::NilStruct&) { return RuleApplyExec(d, ctx); });
}

util::Status RulesLogic::RuleAdd(const util::Context&, const RuleAddInput& in) {
  return replicator_.SyncExec(kRuleAdd, in);
}
util::Status RulesLogic::RuleUpdate(const util::Context&, const RuleUpdateInput& in) {
  return replicator_.SyncExec(kRuleUpdate, in);
}
util::Status RulesLogic::RuleDel(const util::Context&, std::int64_t id) { return replicator_.SyncExec(kRuleDel, id); }
util::Status RulesLogic::RuleApply(const util::Context&) {
  return replicator_.SyncExec(kRuleApply, cluster::NilStruct{});
}

}  // namespace veyra::ops
