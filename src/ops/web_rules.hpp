// Web rules: the login recipes of web assets (table `web_rule`), changed
// through replicated operations. A recipe is a list of browser steps stored
// as a JSON array of {"action", "key", "value"} objects.
//
// A new web rule's id is chosen on the initiating server (WebRuleIdSource,
// the scheme of account ids) and travels in the input, so two
// administrators adding web rules through two servers at once never give
// one rule two ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cluster/fwd.hpp"
#include "codec/fields.hpp"
#include "ops/account_ids.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::ops {

using WebRuleIdSource = AccountIdSource;

// One step of a web login.
struct WebRuleItems {
  std::string Action;
  std::string Key;
  std::string Value;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Action", "action", &WebRuleItems::Action), field("Key", "key", &WebRuleItems::Key),
                      field("Value", "value", &WebRuleItems::Value)};
  }
  bool operator==(const WebRuleItems&) const = default;
};

// A stored web rule; also the argument of the update (CreateAt is not
// written).
struct WebRule {
  std::int64_t Id = 0;
  std::string Name;
  std::vector<WebRuleItems> Rules;
  std::string LoginUrl;
  std::string RedirectUrl;
  std::optional<std::string> CreateAt;  // as stored

  static constexpr auto fields() {
    using codec::field;
    using R = WebRule;
    return std::tuple{field("Id", "id", &R::Id),           field("Name", "name", &R::Name),
                      field("Rules", "rules", &R::Rules),  field("LoginUrl", "loginUrl", &R::LoginUrl),
                      field("RedirectUrl", "redirectUrl", &R::RedirectUrl),
                      field("CreateAt", "createAt", &R::CreateAt)};
  }
};

// Id 0 (only in log entries written before ids were chosen up front) lets
// the database number the row.
struct WebRuleAddInput {
  std::int64_t Id = 0;
  std::string Name;
  std::string LoginUrl;
  std::string RedirectUrl;
  std::vector<WebRuleItems> Rules;

  static constexpr auto fields() {
    using codec::field;
    using R = WebRuleAddInput;
    return std::tuple{field("Id", "id", &R::Id), field("Name", "name", &R::Name),
                      field("LoginUrl", "loginUrl", &R::LoginUrl), field("RedirectUrl", "redirectUrl", &R::RedirectUrl),
                      field("Rules", "rules", &R::Rules)};
  }
};

// The "rules" column text of a step list.
std::string webRuleStepsText(const std::vector<WebRuleItems>& steps);
// The steps of a stored "rules" text; an empty text is no steps. A text
// that is not a JSON list of steps (within the JSON reader's limits) fails
// with the reader's error or "rules is not a list".
util::Result<std::vector<WebRuleItems>> webRuleSteps(const std::string& text);

util::Status WebRuleAddExec(store::Database& db, const util::Context& ctx, const WebRuleAddInput& in);
// Writes name, login and redirect address and steps of rule `in.Id`.
util::Status WebRuleUpdateExec(store::Database& db, const util::Context& ctx, const WebRule& in);
// Deletes the rule and sets `web_rule_id` = 0 on its assets, in one
// transaction.
util::Status WebRuleDelExec(store::Database& db, const util::Context& ctx, std::int64_t id);

// Registers the three executors. `db` must outlive `services`.
void registerWebRuleOps(cluster::Services& services, store::Database& db);

class WebRulesLogic {
 public:
  explicit WebRulesLogic(cluster::Replicator& replicator) : replicator_(replicator) {}
  // `in.Id` must be chosen already (WebRuleIdSource).
  util::Status WebRuleAdd(const WebRuleAddInput& in);
  util::Status WebRuleUpdate(const WebRule& in);
  util::Status WebRuleDel(const util::Context& ctx, std::int64_t id);

 private:
  cluster::Replicator& replicator_;
};

}  // namespace veyra::ops
