/*
 * Serves the access-control page: one listing for display, and routes that change rules and
 * firewall lists. The listing gathers rules, trees and list entries into a single reply. A rule
 * add or update runs in a fixed order: ruleInput turns the request into operation input,
 * checkRuleNames looks up the ids it names, and only then is the operation called. List edits
 * share listRoute, which brings the value to its written form before passing it on. Nothing here
 * writes a table directly; changes leave through the function objects in RulesDeps.
 */
#include "web/handlers/rules.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "firewall/list_entries.hpp"
#include "ops/rules.hpp"
#include "ops/rules_methods.hpp"
#include "store/dao.hpp"
#include "store/database.hpp"
#include "util/text.hpp"
#include "web/handlers/assets.hpp"
#include "web/handlers/checks.hpp"
#include "web/handlers/users.hpp"
#include "web/page.hpp"

namespace veyra::web::handlers {
namespace {

// Shared by update and delete, so an unknown rule id gives the same message on both.
constexpr const char* kRuleNotFound = "找不到该规则";

// Stops at the first part that fails and returns its error, so the page never receives a
// half-filled listing.
util::Result<RuleListRes> listRules(const RulesDeps& d, const util::Context& ctx) {
  RuleListRes res;
  auto rules = ops::ListRules(*d.db, ctx);
  if (!rules) return util::fail(rules.error());
  res.Rules = std::move(*rules);
  auto userGroups = ListUserGroupTree(*d.db, ctx);
  if (!userGroups) return util::fail(userGroups.error());
  res.UserGroupsTree = std::move(*userGroups);
  auto assetGroups = ListAssetGroupTree(*d.db, ctx);
  if (!assetGroups) return util::fail(assetGroups.error());
  res.AssetGroupsTree = std::move(assetGroups->forest);
  auto users = ListUserSelectTree(*d.db, ctx);
  if (!users) return util::fail(users.error());
  res.UserSelectTree = std::move(*users);
  // One call fills both destination pickers, which hang different leaves under the same asset
  // groups.
  auto dst = ListDstSelectTree(*d.db, ctx);
  if (!dst) return util::fail(dst.error());
  res.AssetSelectTree = std::move(dst->assets);
  res.AccountSelectTree = std::move(dst->accounts);
  auto fw = d.firewallLists();
  if (!fw) return util::fail(fw.error());
  res.Mode = fw->Mode;
  res.WhiteIP = std::move(fw->WhiteIP);
  res.WhitePort = std::move(fw->WhitePort);
  res.BlackIP = std::move(fw->BlackIP);
  return res;
}

using ListNormalizer = util::Result<std::string> (*)(std::string_view);

// A list value is replicated in its written form, so every server stores
// and matches the same text. An add without a valid form is refused here,
// before anything is replicated; a delete passes such a value on as typed,
// since it may name an entry stored before entries were checked.
template <class Req>
void listRoute(RouteGroup& admin, const std::shared_ptr<const RulesDeps>& d, const std::string& path,
               cluster::SyncMethod<std::string> method, std::string Req::*value, ListNormalizer normalize,
               bool adds) {
  // Captured by value because the handler runs after listRoute has returned. The member pointer
  // picks the request's field, so one template serves both AddressReq and PortReq.
  admin.post<Req>(path, [d, method, value, normalize, adds](Exchange& x, const Req& in) -> util::Result<NoData> {
    auto normal = normalize(in.*value);
    if (!normal && adds) return util::fail(normal.error());
    return done(d->ops.listChange(x.ctx, method, normal ? *normal : in.*value));
  });
}

}  // namespace

// Reads four tables on one connection, fills both leaf maps there, and builds the trees
// afterwards. For asset a1 in group g1 holding account 7, the first tree has a1 as a leaf of g1
// with value a1; the second has a1 under g1 with an empty value and a child 7 with value 7.
util::Result<DstSelectTrees> ListDstSelectTree(store::Database& db, const util::Context& ctx) {
  std::vector<store::AssetGroup> groups;
  TreeLeaves assetLeaves;
  TreeLeaves accountLeaves;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    // The rowid order carries through to the picker, since accounts are appended to their asset's
    // list as they are read.
    auto accounts = conn.query("SELECT \"id\", \"asset_id\", \"username\" FROM \"account\" ORDER BY rowid");
    if (!accounts) return util::fail(accounts.error());
    auto assets = conn.query("SELECT \"id\", \"name\" FROM \"asset\"");
    if (!assets) return util::fail(assets.error());
    auto rows = store::select(conn, store::tables::assetGroup);
    if (!rows) return util::fail(rows.error());
    groups = std::move(*rows);
    auto members = store::select(conn, store::tables::groupAsset, {}, {}, "ORDER BY rowid");
    if (!members) return util::fail(members.error());

    std::map<std::string, std::string> names;
    for (const auto& a : *assets) names.emplace(store::sqlText(a.at(0)), store::sqlText(a.at(1)));
    std::map<std::string, std::vector<TreeOutput>> accountsOf;
    for (const auto& a : *accounts) {
      auto id = store::sqlText(a.at(0));
      auto assetId = store::sqlText(a.at(1));
      // The parent id is the asset, not a group: accounts sit one level below the asset node.
      accountsOf[assetId].push_back(TreeOutput{id, assetId, store::sqlText(a.at(2)), id, {}});
    }
    for (const auto& m : *members) {
      // A membership whose asset row is gone gives no entry in either picker.
      auto name = names.find(m.Aid);
      if (name == names.end()) continue;
      // An asset in two groups gets a leaf under each, differing only in the parent id.
      assetLeaves[m.Gid].push_back(TreeOutput{m.Aid, m.Gid, name->second, m.Aid, {}});
      auto held = accountsOf.find(m.Aid);
      // The value stays empty, as it does for groups, so in this picker only accounts carry one.
      // An asset without accounts still appears, with no children. The account list is copied, not
      // moved, because another group may hold the same asset.
      accountLeaves[m.Gid].push_back(
          TreeOutput{m.Aid, m.Gid, name->second, "", held == accountsOf.end() ? std::vector<TreeOutput>{} : held->second});
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  auto outputs = groupOutputs(groups);
  return DstSelectTrees{tree(outputs, &assetLeaves), tree(outputs, &accountLeaves)};
}

// Only an absent or null list counts as missing. With UserId present but empty and UserGroupId
// absent, the first check passes and both user lists come out empty.
util::Result<ops::RuleUpdateInput> ruleInput(const RuleUpdateReq& req) {
  if (!req.UserGroupId && !req.UserId) return util::fail("必须选择用户");
  if (!req.AssetGroupId && !req.AssetId && !req.AccountId) return util::fail("必须选择目的");
  // Folds absent into empty, which is why it comes after the checks that need to tell the two
  // apart.
  auto list = [](const std::optional<std::vector<std::string>>& l) { return l.value_or(std::vector<std::string>{}); };
  // The values are positional and several neighbours have the same type, so a swapped pair would
  // still compile. Keep this order in step with RuleUpdateInput.
  return ops::RuleUpdateInput{req.Id,
                              list(req.UserGroupId),
                              req.UserRecur,
                              list(req.UserId),
                              list(req.AssetGroupId),
                              req.AssetRecur,
                              list(req.AssetId),
                              list(req.AccountId),
                              req.Enable};
}

namespace {

// What each id list of a rule must name: a row of `table`, or the rule
// names nobody and is stored as if it granted something.
struct NamedKind {
  // Also serves as the kind's identity: checkRuleNames compares it to recognise account ids.
  std::vector<std::string> ops::RuleSettings::*list;
  const char* table;
  // Goes into the error message that names the missing id.
  const char* what;
};
// The order decides which id is reported when several are missing, since the check stops at the
// first.
constexpr NamedKind kNamedKinds[] = {
    {&ops::RuleSettings::UserGroupId, "user_group", "用户组"},
    {&ops::RuleSettings::UserId, "user", "用户"},
    {&ops::RuleSettings::AssetGroupId, "asset_group", "资产组"},
    {&ops::RuleSettings::AssetId, "asset", "资产"},
    {&ops::RuleSettings::AccountId, "account", "账号"},
};

// The rule with this id, or "找不到该规则".
util::Result<ops::Rule> storedRule(store::Database& db, const util::Context& ctx, std::int64_t id) {
  std::optional<ops::Rule> rule;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto rows = store::select(conn, store::tables::rule, "\"id\" = ?", {id});
    if (!rows) return util::fail(rows.error());
    // No row is not a query failure: `rule` stays empty, and the not-found error is returned after
    // the callback.
    if (!rows->empty()) rule = ops::ruleFromRow(rows->front());
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  if (!rule) return util::fail(kRuleNotFound);
  return *rule;
}

}  // namespace

// Without `stored`, as on an add, every id is looked up. If the stored rule holds user u1 and the
// update sends u1 and u2, only u2 is looked up. The exemption holds within one kind: u1 among the
// stored users does not excuse u1 in the user group list.
util::Status checkRuleNames(store::Database& db, const util::Context& ctx, const ops::RuleSettings& in,
                            const std::optional<ops::Rule>& stored) {
  for (const auto& kind : kNamedKinds) {
    for (const auto& id : in.*kind.list) {
      // An id the rule already holds may name a row deleted since: the
      // rule stays editable (its switch, its other lists).
      if (stored && std::ranges::find((*stored).*kind.list, id) != ((*stored).*kind.list).end()) continue;
      // Built before the lookups because both the account id conversion and the row check report
      // it.
      const auto missing = "规则中的" + std::string(kind.what) + "不存在：" + util::quoted(id);
      store::SqlValue key = id;
      // A rule carries account ids as text, while the lookup uses the value ruleAccountId makes of
      // it. Text that cannot be converted is reported as missing without a query.
      if (kind.list == &ops::RuleSettings::AccountId) {
        auto account = ops::ruleAccountId(id);
        if (!account) return util::fail(missing);
        key = *account;
      }
      if (auto st = rowExists(db, ctx, kind.table, key, missing); !st) return st;
    }
  }
  return util::ok();
}

void registerRuleRoutes(RouteGroup& admin, RulesDeps deps) {
  // Handlers run after registration has returned, so each holds a share of this object and keeps
  // the dependencies alive.
  auto d = std::make_shared<const RulesDeps>(std::move(deps));
  admin.handle("GET", "/rule", [d](Exchange& x) {
    codec::Json values{{"name", "规则"}, {"alert", d->applyPending()}};
    replyPage(x, d->pages, "rule.tpl", values);
  });
  admin.get<NoInput>("/rule/list", [d](Exchange& x, const NoInput&) { return listRules(*d, x.ctx); });
  admin.post<RuleAddReq>("/rule/add", [d](Exchange& x, const RuleAddReq& req) -> util::Result<NoData> {
    auto in = ruleInput(req);
    if (!in) return util::fail(in.error());
    if (auto st = checkRuleNames(*d->db, x.ctx, *in, std::nullopt); !st) return util::fail(st.error());
    // Replaces whatever id the request carried, and does so after the checks, so a refused add
    // uses up no id.
    in->Id = d->newRuleId();
    return done(d->ops.add(x.ctx, *in));
  });
  admin.post<RuleUpdateReq>("/rule/update", [d](Exchange& x, const RuleUpdateReq& req) -> util::Result<NoData> {
    auto in = ruleInput(req);
    if (!in) return util::fail(in.error());
    // Read before the name checks: it turns away an unknown rule id and supplies the ids that may
    // pass unchecked.
    auto stored = storedRule(*d->db, x.ctx, req.Id);
    if (!stored) return util::fail(stored.error());
    if (auto st = checkRuleNames(*d->db, x.ctx, *in, *stored); !st) return util::fail(st.error());
    return done(d->ops.update(x.ctx, *in));
  });
  admin.post<RuleDelReq>("/rule/del", [d](Exchange& x, const RuleDelReq& req) -> util::Result<NoData> {
    // Refuses an unknown id before the delete operation is called.
    if (auto st = rowExists(*d->db, x.ctx, "rule", req.Id, kRuleNotFound); !st) return util::fail(st.error());
    return done(d->ops.del(x.ctx, req.Id));
  });
  // This GET starts an operation, so its effect is declared explicitly; the other GET routes here
  // only read.
  admin.get<NoInput>(
      "/rule/apply", [d](Exchange& x, const NoInput&) { return done(d->ops.apply(x.ctx)); }, Effect::ChangesState);

  // Add and delete of one list must use the same normalizer, or a delete would send a different
  // text from the one its add stored.
  const auto address = firewall::NormalizeListAddress;
  const auto port = firewall::NormalizeListPort;
  listRoute(admin, d, "/rule/whiteIP/add", ops::kRuleWhiteIPAdd, &AddressReq::IP, address, true);
  listRoute(admin, d, "/rule/whiteIP/del", ops::kRuleWhiteIPDel, &AddressReq::IP, address, false);
  listRoute(admin, d, "/rule/whitePort/add", ops::kRuleWhitePortAdd, &PortReq::Port, port, true);
  listRoute(admin, d, "/rule/whitePort/del", ops::kRuleWhitePortDel, &PortReq::Port, port, false);
  listRoute(admin, d, "/rule/blackIP/add", ops::kRuleBlackIPAdd, &AddressReq::IP, address, true);
  listRoute(admin, d, "/rule/blackIP/del", ops::kRuleBlackIPDel, &AddressReq::IP, address, false);
}

}  // namespace veyra::web::handlers
