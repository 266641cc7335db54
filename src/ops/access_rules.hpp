// Replicated operations on access rules: add, update and delete write the
// `rule` table and set the apply-pending flag; the apply compiles every
// enabled rule into this server's packet filter and clears the flag when
// all of them are in force.
//
// A new rule's id is chosen on the initiating server (RuleIdSource, the
// scheme of account ids) and travels in the input, so two administrators
// adding rules through two servers at once never give one rule two ids.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "cluster/fwd.hpp"
#include "firewall/firewall.hpp"
#include "ops/account_ids.hpp"
#include "ops/apply_pending.hpp"
#include "ops/rule_compile.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::ops {

// Rule ids come from the same scheme as account ids.
using RuleIdSource = AccountIdSource;

// A rule as written: all eight columns, absent lists as "[]". Id 0 (only in
// log entries written before ids were chosen up front) lets the database
// number the row.
using RuleAddInput = RuleSettings;
using RuleUpdateInput = RuleAddInput;

struct RuleOpsDeps {
  store::Database& db;
  ApplyPending& applyPending;
  firewall::Host host;                 // the system's programs unless a test passes others
  Resolve4 resolve = systemResolve4;   // web assets' host names
};

util::Status RuleAddExec(RuleOpsDeps& d, const util::Context& ctx, const RuleAddInput& in);
// Writes all eight columns of rule `in.Id` (false and empty lists too).
util::Status RuleUpdateExec(RuleOpsDeps& d, const util::Context& ctx, const RuleUpdateInput& in);
// The row goes; its sets and chain entry stay until the next apply.
util::Status RuleDelExec(RuleOpsDeps& d, const util::Context& ctx, std::int64_t id);

// Rebuilds VEYRA-RULE from the rule table: the gateway drop kept on top,
// the base rules, one entry per enabled rule in table order. Compiling or
// installing a rule stops the apply at that rule ("parse rule err:" /
// "update firewall err:" logged): the rules before it stay in force and
// the flag stays set. A database that cannot be read changes nothing.
// Applies on one server run one at a time.
util::Status RuleApplyExec(RuleOpsDeps& d, const util::Context& ctx);

// Registers the four executors. `deps` must outlive `services`.
void registerRuleOps(cluster::Services& services, RuleOpsDeps& deps);

class RulesLogic {
 public:
  explicit RulesLogic(cluster::Replicator& replicator) : replicator_(replicator) {}
  // `in.Id` must be chosen already (RuleIdSource).
  util::Status RuleAdd(const util::Context& ctx, const RuleAddInput& in);
  util::Status RuleUpdate(const util::Context& ctx, const RuleUpdateInput& in);
  util::Status RuleDel(const util::Context& ctx, std::int64_t id);
  util::Status RuleApply(const util::Context& ctx);

 private:
  cluster::Replicator& replicator_;
};

}  // namespace veyra::ops
