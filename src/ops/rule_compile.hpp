// Compiling access rules into packet-filter entries: who a rule's sources
// are (users' tunnel addresses) and what its destinations are ("address,
// protocol:port" of the assets it names through asset groups, assets and
// accounts).
//
// The tables a rule refers to are read once per apply into RuleTables and
// each rule is compiled in memory from them, so an apply of many rules
// costs a handful of table reads and every rule sees the same snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "store/model.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::ops {

// What an administrator sets on an access rule, its lists decoded: what
// the replicated add and update carry (RuleAddInput) and the part of a
// stored rule that the compiler and the API read. The lists' `{}` lets a
// designated initializer leave a list out without a missing-field warning.
struct RuleSettings {
  std::int64_t Id = 0;
  std::vector<std::string> UserGroupId{};
  bool UserRecur = false;
  std::vector<std::string> UserId{};
  std::vector<std::string> AssetGroupId{};
  bool AssetRecur = false;
  std::vector<std::string> AssetId{};
  std::vector<std::string> AccountId{};
  bool Enable = false;

  static constexpr auto fields() { return store::ruleFields<RuleSettings>(); }
  bool operator==(const RuleSettings&) const = default;
};

// An access rule with its lists decoded, as the compiler and the API read a
// `rule` row.
struct Rule : RuleSettings {
  store::DateTime CreateAt;

  static constexpr auto fields() {
    return std::tuple_cat(store::ruleFields<Rule>(),
                          std::tuple{codec::field("CreateAt", "createAt", &Rule::CreateAt)});
  }
  bool operator==(const Rule&) const = default;
};

// A stored row decoded. A list column that is not a JSON array of texts
// reads as an empty list (it names nobody), never as an error.
Rule ruleFromRow(const store::Rule& row);

// Every rule, in table order.
util::Result<std::vector<Rule>> ListRules(store::Database& db, const util::Context& ctx);

// A user as the rule tables hold one: no password digest.
struct RuleUser {
  std::string Username;
  std::string NickName;
  std::string TunnelAddress;
};

// An account as the rule tables hold one: no password.
struct RuleAccount {
  std::string AssetId;
  std::string Username;
};

// What the compiler, and the administrator's view of who reaches what
// (reach.hpp), read of the database.
struct RuleTables {
  std::vector<store::UserGroup> userGroups;
  std::vector<store::AssetGroup> assetGroups;
  std::vector<store::GroupUser> groupUsers;
  std::vector<store::GroupAsset> groupAssets;
  std::map<std::string, RuleUser> users;                 // by id
  std::vector<std::string> userOrder;                    // user ids in table order
  std::map<std::int64_t, RuleAccount> accounts;          // by id
  std::vector<std::int64_t> accountOrder;                // account ids in table order
  std::map<std::string, store::Asset> assets;            // by id
  std::vector<std::string> assetOrder;                   // asset ids in table order
};
util::Result<RuleTables> loadRuleTables(store::Database& db, const util::Context& ctx);

// The ids of the named groups, with their descendants (groups whose path
// holds a named id) when `recur`. The access evaluation of clients uses the
// same expansion, so what a user is shown agrees with what is installed.
std::set<std::string> groupIds(const std::vector<store::UserGroup>& groups, const std::vector<std::string>& named,
                               bool recur);
std::set<std::string> groupIds(const std::vector<store::AssetGroup>& groups, const std::vector<std::string>& named,
                               bool recur);

// An entry of a rule's account list as an account id; nullopt when it is
// not decimal digits of an integer.
std::optional<std::int64_t> ruleAccountId(const std::string& text);

// A host name to an IPv4 address text; nullopt when it does not resolve.
using Resolve4 = std::function<std::optional<std::string>(const std::string& host)>;
// getaddrinfo, IPv4 only.
std::optional<std::string> systemResolve4(const std::string& host);

// The ids of the users the rule names directly or through its user groups
// (and their descendants with UserRecur), in table order; ids of no user
// are left out.
std::vector<std::string> ruleUsers(const RuleTables& t, const Rule& rule);

// Sources: the tunnel addresses of ruleUsers, in the same order.
std::vector<std::string> ruleSources(const RuleTables& t, const Rule& rule);

// What the rule's asset side grants: whole assets (named directly or
// members of its asset groups, descendants with AssetRecur), each with all
// of its accounts, and accounts named alone, each with its asset. Ids that
// name no asset or account are left out.
struct RuleGrant {
  std::set<std::string> assets;
  std::set<std::int64_t> accounts;
};
RuleGrant ruleGrant(const RuleTables& t, const Rule& rule);

// The destination entries of assets, in order. Assets with a bad port,
// tunnel address, URL or address (IPv6 included, and addresses that reach
// no host such as 0.0.0.0) are skipped with their log line. A web asset's
// URL gives only the host; the port is the asset's. With `names`, the name
// of each entry's asset is appended there, entry for entry.
std::vector<std::string> getAssetAddress(const std::vector<store::Asset>& assets, const Resolve4& resolve,
                                         std::vector<std::string>* names = nullptr);

// Destinations: the assets of ruleGrant, whole or through an account, in
// table order; with `names`, the name of each entry's asset beside it.
std::vector<std::string> ruleDestinations(const RuleTables& t, const Rule& rule, const Resolve4& resolve,
                                          std::vector<std::string>* names = nullptr);

}  // namespace veyra::ops
