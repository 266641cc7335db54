// The administrator's view of access: every asset (with its accounts) a
// user reaches, and every user who reaches an asset, each with the ids of
// the rules that grant it.
//
// It is built from the rule tables the packet filter is compiled from
// (loadRuleTables, ruleUsers, ruleGrant in rule_compile.hpp), so it lists
// exactly the pairs an apply of the current rule table lets through, and
// the accounts that the client routes (access.hpp) show for them. Only
// enabled rules count; nothing here holds a password. Thread-safe: each
// read runs on its own pooled connection.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::ops {

// An account as the reach view lists it.
struct ReachAccount {
  std::int64_t Id = 0;
  std::string Username;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Id", "id", &ReachAccount::Id), field("Username", "username", &ReachAccount::Username)};
  }
  bool operator==(const ReachAccount&) const = default;
};

// An asset a user reaches: the accounts granted with it (all of them when
// some rule grants the asset whole, else the ones named alone) and the ids
// of the rules that grant it, in rule table order.
struct AssetReach {
  std::string Id;
  std::string Name;
  std::string Address;
  std::string App;
  std::int64_t Port = 0;
  std::vector<ReachAccount> Accounts;
  std::vector<std::int64_t> RuleIds;

  static constexpr auto fields() {
    using codec::field;
    using R = AssetReach;
    return std::tuple{field("Id", "id", &R::Id),           field("Name", "name", &R::Name),
                      field("Address", "address", &R::Address), field("App", "app", &R::App),
                      field("Port", "port", &R::Port),     field("Accounts", "accounts", &R::Accounts),
                      field("RuleIds", "ruleIds", &R::RuleIds)};
  }
};

// A user who reaches an asset, with the asset's accounts granted to the
// user and the ids of the rules that grant it.
struct UserReach {
  std::string Id;
  std::string Username;
  std::string Nickname;
  std::string TunnelAddress;
  std::vector<ReachAccount> Accounts;
  std::vector<std::int64_t> RuleIds;

  static constexpr auto fields() {
    using codec::field;
    using R = UserReach;
    return std::tuple{field("Id", "id", &R::Id),
                      field("Username", "username", &R::Username),
                      field("Nickname", "nickname", &R::Nickname),
                      field("TunnelAddress", "tunnelAddress", &R::TunnelAddress),
                      field("Accounts", "accounts", &R::Accounts),
                      field("RuleIds", "ruleIds", &R::RuleIds)};
  }
};

// Every asset the user with this id reaches, in asset table order. Fails
// with "找不到该用户" for an id of no user, or the database's error.
util::Result<std::vector<AssetReach>> ReachOfUser(store::Database& db, const util::Context& ctx,
                                                  const std::string& userId);

// Every user who reaches the asset with this id, in user table order.
// Fails with "找不到该资产" for an id of no asset, or the database's error.
util::Result<std::vector<UserReach>> ReachOfAsset(store::Database& db, const util::Context& ctx,
                                                  const std::string& assetId);

}  // namespace veyra::ops
