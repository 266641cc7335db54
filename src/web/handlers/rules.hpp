// Administrator routes of the access-control page: the page, the listing
// with its pickers, rule add/update/delete, the apply, and the white and
// black list edits. Reads use the local database and the stored firewall
// record; every change is a replicated operation. Mode changes are in
// cluster_settings.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cluster/rpc.hpp"
#include "codec/fields.hpp"
#include "ops/access_rules.hpp"
#include "store/model.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "web/handlers/tree.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

// Lists are optional so that "absent or null" can be told from an empty
// list: only the former fails the checks.
struct RuleUpdateReq {
  std::int64_t Id = 0;
  std::optional<std::vector<std::string>> UserGroupId;
  bool UserRecur = false;
  std::optional<std::vector<std::string>> UserId;
  std::optional<std::vector<std::string>> AssetGroupId;
  bool AssetRecur = false;
  std::optional<std::vector<std::string>> AssetId;
  std::optional<std::vector<std::string>> AccountId;
  bool Enable = false;

  static constexpr auto fields() { return store::ruleFields<RuleUpdateReq>(); }
};
// The add takes the same keys; an "id" in it is ignored (the server
// chooses the id).
using RuleAddReq = RuleUpdateReq;

struct RuleDelReq {
  std::int64_t Id = 0;
  static constexpr auto fields() { return std::tuple{codec::field("Id", "id", &RuleDelReq::Id, codec::kRequired)}; }
};

struct AddressReq {
  std::string IP;
  static constexpr auto fields() { return std::tuple{codec::field("IP", "IP", &AddressReq::IP, codec::kRequired)}; }
};

struct PortReq {
  std::string Port;
  static constexpr auto fields() { return std::tuple{codec::field("Port", "port", &PortReq::Port, codec::kRequired)}; }
};

struct RuleListRes {
  std::vector<TreeOutput> UserGroupsTree;
  std::vector<TreeOutput> AssetGroupsTree;
  std::vector<TreeOutput> UserSelectTree;
  std::vector<TreeOutput> AssetSelectTree;
  std::vector<TreeOutput> AccountSelectTree;
  std::vector<ops::Rule> Rules;
  std::string Mode;
  std::vector<std::string> WhiteIP;
  std::vector<std::string> WhitePort;
  std::vector<std::string> BlackIP;

  static constexpr auto fields() {
    using codec::field;
    using codec::kJsonOmitEmpty;
    using R = RuleListRes;
    return std::tuple{field("UserGroupsTree", "userGroupsTree", &R::UserGroupsTree, kJsonOmitEmpty),
                      field("AssetGroupsTree", "assetGroupsTree", &R::AssetGroupsTree, kJsonOmitEmpty),
                      field("UserSelectTree", "userSelectTree", &R::UserSelectTree, kJsonOmitEmpty),
                      field("AssetSelectTree", "assetSelectTree", &R::AssetSelectTree, kJsonOmitEmpty),
                      field("AccountSelectTree", "accountSelectTree", &R::AccountSelectTree, kJsonOmitEmpty),
                      field("Rules", "rules", &R::Rules),
                      field("Mode", "mode", &R::Mode),
                      field("WhiteIP", "whiteIP", &R::WhiteIP),
                      field("WhitePort", "whitePort", &R::WhitePort),
                      field("BlackIP", "blackIP", &R::BlackIP)};
  }
};

// The firewall record's parts the listing shows, as stored.
struct FirewallLists {
  std::string Mode;
  std::vector<std::string> WhiteIP;
  std::vector<std::string> WhitePort;
  std::vector<std::string> BlackIP;
};

// The replicated entry methods the routes call (ops::RulesLogic and
// ops::FirewallLogic in the daemon).
struct RuleOpsCalls {
  std::function<util::Status(const util::Context&, const ops::RuleAddInput&)> add;
  std::function<util::Status(const util::Context&, const ops::RuleUpdateInput&)> update;
  std::function<util::Status(const util::Context&, std::int64_t id)> del;
  std::function<util::Status(const util::Context&)> apply;
  std::function<util::Status(const util::Context&, cluster::SyncMethod<std::string>, const std::string&)> listChange;
};

struct RulesDeps {
  store::Database* db = nullptr;  // rules, groups, users, assets, accounts
  RuleOpsCalls ops;
  std::function<std::int64_t()> newRuleId;  // ops::RuleIdSource::next in the daemon
  std::function<util::Result<FirewallLists>()> firewallLists;  // re-read from the store
  std::function<bool()> applyPending;
  PackedTree pages;
};

// Both destination pickers: asset groups with asset leaves, and asset
// groups with asset nodes carrying account leaves. Assets in no group
// appear in neither.
struct DstSelectTrees {
  std::vector<TreeOutput> assets;
  std::vector<TreeOutput> accounts;
};
util::Result<DstSelectTrees> ListDstSelectTree(store::Database& db, const util::Context& ctx);

// "必须选择用户" / "必须选择目的" when the request names no users or no
// destination; the input for the replicated operation otherwise.
util::Result<ops::RuleUpdateInput> ruleInput(const RuleUpdateReq& req);

// Each id of the rule's lists names a row of its kind (user groups, users,
// asset groups, assets, accounts); "规则中的<kind>不存在：<id>" otherwise, so
// a group id in the users' list, or a deleted member, is refused instead of
// stored as a rule that grants nobody. Ids `stored` (the rule being
// updated) already holds pass unchecked.
util::Status checkRuleNames(store::Database& db, const util::Context& ctx, const ops::RuleSettings& in,
                            const std::optional<ops::Rule>& stored);

// GET /rule, GET /rule/list, POST /rule/add, /rule/update, /rule/del,
// GET /rule/apply, and POST /rule/{whiteIP,whitePort,blackIP}/{add,del}.
void registerRuleRoutes(RouteGroup& admin, RulesDeps deps);

}  // namespace veyra::web::handlers
